#include "net/SocketError.h"

#include <netdb.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace net {
namespace {

// A system's code (an errno value, a getaddrinfo status) and the number the
// chat shows for it.
struct Mapping {
  int code;
  int number;
};

template <std::size_t N>
int mapped(const Mapping (&table)[N], int code, int otherwise) {
  for (const Mapping& m : table)
    if (m.code == code) return m.number;
  return otherwise;
}

// errno values onto the numbers the chat shows.
constexpr Mapping kErrnoMappings[] = {
    {EINTR, 10004},        {EBADF, 10009},        {EACCES, 10013},      {EPERM, 10013},
    {EFAULT, 10014},       {EINVAL, 10022},       {EMFILE, 10024},      {ENFILE, 10024},
    {EWOULDBLOCK, 10035},  {EINPROGRESS, 10036},  {EALREADY, 10037},    {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},     {EPROTOTYPE, 10041},  {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043}, {EOPNOTSUPP, 10045}, {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},    {ENETUNREACH, 10051}, {ENETRESET, 10052},
    {ECONNABORTED, 10053}, {ECONNRESET, 10054},   {ENOBUFS, 10055},     {ENOMEM, 10055},
    {EISCONN, 10056},      {ENOTCONN, 10057},     {ESHUTDOWN, 10058},   {EPIPE, 10058},
    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061}, {EHOSTDOWN, 10064},   {EHOSTUNREACH, 10065},
};

// getaddrinfo's statuses onto the numbers the chat shows for a failed lookup.
// The name does not exist: 11001. The name server could not be reached or
// did not answer in time, so the name may well exist: 11002. The name exists
// but has no address (of a family asked for): 11004. Everything else says the
// lookup itself broke (a name server's refusal, no memory, a failed system
// call, flags this system does not know): 11003.
constexpr Mapping kLookupMappings[] = {
    {EAI_NONAME, errc::kHostNotFound},
    {EAI_AGAIN, errc::kTryAgain},
    {EAI_FAIL, errc::kNoRecovery},
    {EAI_MEMORY, errc::kNoRecovery},
    {EAI_SYSTEM, errc::kNoRecovery},
    {EAI_FAMILY, errc::kNoRecovery},
    {EAI_SOCKTYPE, errc::kNoRecovery},
    {EAI_SERVICE, errc::kNoRecovery},
    {EAI_BADFLAGS, errc::kNoRecovery},
    {EAI_OVERFLOW, errc::kNoRecovery},
#ifdef EAI_NODATA
    {EAI_NODATA, errc::kNoData},
#endif
#ifdef EAI_ADDRFAMILY
    {EAI_ADDRFAMILY, errc::kNoData},
#endif
};

struct Sentence {
  int number;
  const char* text;
};

// The sentences users meet; other numbers show an empty second line.
constexpr Sentence kSentences[] = {
    {10004, "Interrupted system call."},
    {10009, "Bad file number."},
    {10013, "Access denied."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Operation would block."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "Network is down."},
    {10051, "Network is unreachable."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {10058, "Cannot send or receive after socket is closed."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {11001, "Host not found."},
    {11002, "Non-authoritative host not found."},
    {11003, "This is a non-recoverable error."},
    {11004, "Valid name, no data record of requested type."},
};

}  // namespace

int errorNumberFromErrno(int errnoValue) { return mapped(kErrnoMappings, errnoValue, errnoValue); }

int errorNumberFromLookup(int status) { return mapped(kLookupMappings, status, errc::kNoRecovery); }

std::string errorSentence(int number) {
  for (const auto& s : kSentences)
    if (s.number == number) return s.text;
  return {};
}

std::string socketErrorText(int number) {
  return "Socket Error # " + std::to_string(number) + "\r\n" + errorSentence(number);
}

bool closesSocket(int number) {
  return number == errc::kConnectionAborted || number == errc::kConnectionReset ||
         number == errc::kShutDown;
}

SocketError::SocketError(int number) : NetError(socketErrorText(number)), number_(number) {}

SocketError SocketError::fromErrno(int errnoValue) {
  return SocketError(errorNumberFromErrno(errnoValue));
}

}  // namespace net
