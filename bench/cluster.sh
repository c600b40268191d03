# bench/run --cluster: three relays sharing one chat through a three-node
# engine (nats-server with JetStream, on this machine) against one relay,
# the same generator cells for both. Sourced by bench/run, whose helpers
# (pick_port, wait_listening, stop_processes, run_cell, measure, fig, row)
# it uses.
#
# Cells: fan-out from 10 senders at 30 and 300 clients (lines per second
# carried, deliveries per second), and the latency of timed lines at 30 and
# 300 clients, where the relays' figure is also every arrival at a client
# of a relay other than the sender's. The relays' clients go to the three
# relays in turn.

engine_nodes=3
engine_pids=()
cluster_pids=()

engine_healthy() {
  local status
  { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  printf 'GET /healthz HTTP/1.0\r\n\r\n' >&3
  read -r status <&3 || true
  exec 3>&-
  [[ "$status" == *" 200 "* ]]
}

# Three nodes on ports of their own, their stores under RESULTS_DIR/engine:
# sets engine_urls once every node's JetStream has a meta leader.
start_engine() {
  local dir="$results/engine" i j clients=() routes=() monitors=()
  rm -rf "$dir" && mkdir -p "$dir"
  for i in $(seq 1 $engine_nodes); do
    pick_port; clients+=("$port"); pick_port; routes+=("$port"); pick_port; monitors+=("$port")
  done
  engine_urls=""
  for i in $(seq 0 $((engine_nodes - 1))); do
    local route_list=""
    for j in "${routes[@]}"; do route_list+="${route_list:+, }nats-route://127.0.0.1:$j"; done
    cat >"$dir/n$i.conf" <<CONF
server_name: n$i
listen: 127.0.0.1:${clients[$i]}
http: 127.0.0.1:${monitors[$i]}
log_file: "$dir/n$i.log"
jetstream { store_dir: "$dir/n$i", max_memory_store: 256MB, max_file_store: 8GB }
cluster { name: bench, listen: 127.0.0.1:${routes[$i]}, routes: [$route_list] }
CONF
    nats-server -c "$dir/n$i.conf" >/dev/null 2>&1 &
    engine_pids+=($!)
    engine_urls+="${engine_urls:+,}nats://127.0.0.1:${clients[$i]}"
  done
  local tries
  for tries in $(seq 1 300); do
    local all=1
    for i in "${monitors[@]}"; do engine_healthy "$i" || all=0; done
    [ $all = 1 ] && return 0
    sleep 0.1
  done
  echo "the engine did not become healthy; its logs are in $dir" >&2
  return 1
}

# start_relays CHAT: three relays of CHAT on the engine; sets relay_ports
# (P1,P2,P3) and cluster_pids.
start_relays() {
  local i
  relay_ports=""
  cluster_pids=()
  for i in 1 2 3; do
    pick_port
    "$host" "$port" --cluster "$engine_urls" --chat "$1" >"$results/cluster-$port.log" 2>&1 &
    target_pid=$!
    cluster_pids+=("$target_pid")
    relay_ports+="${relay_ports:+,}$port"
    # A relay joins the engine before it listens: up to 10 s.
    wait_listening 400 || { echo "a relay of $1 did not start" >&2; return 1; }
  done
}

# cluster_cell CELL SCENARIO ARGS...: one relay, then three relays of one chat.
cluster_cell() {
  local cell=$1
  shift
  run_cell "$cell" relay "" "$@"
  start_relays "bench-$cell"
  echo "  $cell: three relays on ports $relay_ports" >&2
  measure "$cell" cluster --port "$relay_ports" "$@"
  stop_processes "${cluster_pids[@]}"
  find "$results" -maxdepth 1 -name '*.log' -empty -delete
}

cluster_run() {
  install_missing  # nats-server too
  build_tools
  load="$build/bench/relay/relay_load"
  host="$build/bench/relay/relay_host"
  ulimit -n "$(ulimit -Hn)"
  : > "$raw"
  echo "cluster benchmark, $(nproc) cores, results in $results" >&2
  start_engine
  trap 'stop_processes "${cluster_pids[@]}" "${engine_pids[@]}"' EXIT
  local n
  for n in 30 300; do cluster_cell "fanout-$n-10" fanout "$n" 10; done
  for n in 30 300; do cluster_cell "latency-$n" latency "$n"; done
  stop_processes "${engine_pids[@]}"
  trap - EXIT
  jq -s '{cores: '"$(nproc)"', short: '"$short"', cluster: 1, results: .}' "$raw" > "$results/results.json"
}

cluster_table() {
  first=cluster peers=relay
  echo "Cluster benchmark: $cores cores ($(uname -m)), $( [ "$short" = 1 ] && echo short || echo full ) run, 127.0.0.1:"
  echo "three relays sharing one chat through a three-node engine (nats-server 2.9, JetStream, the stream"
  echo "in three copies), all on this machine, against one relay; the same generator, lines of 64 bytes."
  echo
  echo "| figure                                         |     3 relays |      1 relay |     ratio | target                 |"
  echo "|------------------------------------------------|--------------|--------------|-----------|------------------------|"
  row "fan-out 30 clients, 10 senders: lines/s" fanout-30-10 .lines_per_s "ours >= 100000"
  row "fan-out 30 clients, 10 senders: deliveries/s" fanout-30-10 .deliveries_per_s ""
  row "fan-out 300 clients, 10 senders: lines/s" fanout-300-10 .lines_per_s ""
  row "fan-out 300 clients, 10 senders: deliveries/s" fanout-300-10 .deliveries_per_s ""
  row "latency 30 clients: p50 ms (all have it)" latency-30 .p50_ms ""
  row "latency 30 clients: p99 ms (all have it)" latency-30 .p99_ms ""
  row "latency 30: p50 ms at another relay" latency-30 .cross_p50_ms ""
  row "latency 30: p99 ms at another relay" latency-30 .cross_p99_ms ""
  row "latency 300 clients: p50 ms (all have it)" latency-300 .p50_ms ""
  row "latency 300 clients: p99 ms (all have it)" latency-300 .p99_ms ""
  row "latency 300: p50 ms at another relay" latency-300 .cross_p50_ms ""
  row "latency 300: p99 ms at another relay" latency-300 .cross_p99_ms "ours <= 10"
  echo
  echo "One relay has no other relay: its rows 'at another relay' are '-'. Every cell starts fresh relays;"
  echo "the three relays of a cell have a chat of their own on the one engine of the run."
}
