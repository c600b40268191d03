#include "net/SocketError.h"

#include <cerrno>
#include <cstdio>

namespace net {
namespace {

struct ErrnoMapping {
  int errnoValue;
  int number;
};

// errno values onto the numbers the chat shows.
constexpr ErrnoMapping kErrnoMappings[] = {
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
};

}  // namespace

int errorNumberFromErrno(int errnoValue) {
  for (const auto& m : kErrnoMappings)
    if (m.errnoValue == errnoValue) return m.number;
  return errnoValue;
}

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
