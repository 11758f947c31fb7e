#!/usr/bin/env bash
# Runs the same TURN loads against vemo-turn and against coturn's turnserver (Debian package
# coturn) on loopback, one server after the other, and prints the figures and their ratios:
#
#   saturation  closed loop, CLIENTS clients with WINDOW messages each in flight
#   paced       RATE messages per second in all, PAYLOAD-byte payloads
#
# Both servers get the same shared secret (a fresh random one), realm "vemo-turn", loopback
# peers allowed, a free loopback port and their own relay port range; coturn runs with its
# default threads, no configuration file, no CLI, no TLS and no DTLS. Every figure comes from
# bench/relay/turn_load (built as target turn_load): echoed messages per second, loss, RTT
# p50/p99, and the server's CPU time per echoed message read from /proc/PID/stat.
#
# Usage: bench/relay/compare-coturn.sh [BUILD_DIR]      (default: build)
# Settings (environment): CLIENTS=32 PAYLOAD=200 RATE=25000 WINDOW=8 DURATION=10 WARMUP=2
#                         ROUNDS=1 THREADS=4 ECHO_THREADS=2 COTURN_ARGS="" (more turnserver
#                         options, e.g. "-m 1" for one relay thread)
set -euo pipefail

cd "$(dirname "$0")/../.."
build=${1:-build}
clients=${CLIENTS:-32}
payload=${PAYLOAD:-200}
rate=${RATE:-25000}
window=${WINDOW:-8}
duration=${DURATION:-10}
warmup=${WARMUP:-2}
rounds=${ROUNDS:-1}
threads=${THREADS:-4}
echo_threads=${ECHO_THREADS:-2}

vemo_turn=$build/src/relay/vemo-turn
load=$build/bench/relay/turn_load
turnserver=$(command -v turnserver || true)
for f in "$vemo_turn" "$load"; do
  [ -x "$f" ] || { echo "compare-coturn: $f is missing; build the targets vemo-turn and turn_load" >&2; exit 2; }
done
[ -n "$turnserver" ] || { echo "compare-coturn: turnserver (Debian package coturn) is not installed" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]+"${pids[@]}"}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

secret=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
export VEMO_TURN_SECRET=$secret

# A random base for each relay port range; ports that are taken are skipped by both servers.
range_base() { echo $(( 20000 + (RANDOM % 300) * 100 )); }

start_vemo() {
  local port=$1 base=$2
  "$vemo_turn" serve --listen "127.0.0.1:$port" --relay-ip 127.0.0.1 --relay-ports "$base:$((base + 99))" \
    --max-allocations 64 --max-per-user 8 --max-connections 32 --bytes-per-second 67108864 \
    --allow-loopback-peers 2>"$work/vemo-turn.err" &
  server_pid=$!
}

start_coturn() {
  local port=$1 base=$2
  # The secret is on coturn's command line: it has no other way in without a configuration
  # file, and this one is random, used once, on loopback.
  "$turnserver" -n --listening-ip 127.0.0.1 --listening-port "$port" --relay-ip 127.0.0.1 \
    --min-port "$base" --max-port "$((base + 99))" --use-auth-secret --static-auth-secret "$secret" \
    --realm vemo-turn --allow-loopback-peers --no-cli --no-tls --no-dtls \
    --db "$work/turndb" --log-file "$work/turnserver.log" --simple-log --no-stdout-log \
    --pidfile "$work/turnserver.pid" ${COTURN_ARGS:-} >/dev/null 2>&1 &
  server_pid=$!
}

# run NAME: starts that server, runs both loads against it, stops it; figures in $work/NAME.*
run_server() {
  local name=$1 port base
  port=$("$load" free-port)
  base=$(range_base)
  "start_$name" "$port" "$base"
  pids+=("$server_pid")
  for _ in $(seq 50); do "$load" probe "127.0.0.1:$port" && break; sleep 0.1; done
  "$load" probe "127.0.0.1:$port" || { echo "compare-coturn: $name did not answer" >&2; exit 1; }
  echo "compare-coturn: $name" >&2
  local common=(--server "127.0.0.1:$port" --clients "$clients" --payload "$payload" --duration "$duration"
                --warmup "$warmup" --server-pid "$server_pid" --threads "$threads" --echo-threads "$echo_threads")
  "$load" "${common[@]}" --rate 0 --window "$window" | grep '^RESULT' >>"$work/$name.saturation"
  "$load" "${common[@]}" --rate "$rate" | grep '^RESULT' >>"$work/$name.paced"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  pids=()  # reaped: its number may belong to another process by the end
}

for _ in $(seq "$rounds"); do
  run_server vemo
  run_server coturn
done

# field FILE KEY: the mean of KEY over the lines of FILE.
field() { awk -v k="$2" '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) { s += kv[2]; n++ } } } END { if (n) printf "%.3f", s / n }' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "vemo-turn (one relay thread) against coturn $("$turnserver" --version 2>/dev/null | head -1) (${COTURN_ARGS:-default threads})"
echo "load: $clients clients, $payload-byte payloads, ChannelData to an echo peer; ${duration}s measured after ${warmup}s; $rounds round(s)"
printf '\n%-34s %14s %14s %8s\n' "" "vemo-turn" "coturn" "ratio"
row() { printf '%-34s %14s %14s %8s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")"; }
for load_name in saturation paced; do
  v=$work/vemo.$load_name c=$work/coturn.$load_name
  if [ "$load_name" = saturation ]; then echo "saturation (window $window per client)"; else echo "paced ($rate messages/s offered)"; fi
  row "  echoed messages/s" "$(field "$v" echoed_per_s)" "$(field "$c" echoed_per_s)"
  row "  loss" "$(field "$v" loss)" "$(field "$c" loss)"
  row "  RTT p50 (us)" "$(field "$v" rtt_p50_us)" "$(field "$c" rtt_p50_us)"
  row "  RTT p99 (us)" "$(field "$v" rtt_p99_us)" "$(field "$c" rtt_p99_us)"
  row "  server CPU per message (us)" "$(field "$v" server_cpu_us_per_msg)" "$(field "$c" server_cpu_us_per_msg)"
done
# The paced RTT of each round and their median: one slow round moves a mean a long way.
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column() { tr ' ' '\n' <"$1" | awk -F= -v k="$2" '$1 == k { print $2 }'; }
echo "paced RTT per round (us): p50, then p99"
for name in vemo coturn; do
  for key in rtt_p50_us rtt_p99_us; do
    printf '  %-7s %-11s %s  median %s\n' "$name" "$key" "$(column "$work/$name.paced" "$key" | tr '\n' ' ')" \
      "$(column "$work/$name.paced" "$key" | median)"
  done
done
# first FILE KEY: KEY of the first line (the first load after the server started).
first() { head -1 "$1" | tr ' ' '\n' | awk -F= -v k="$2" '$1 == k { print $2 }'; }
echo "resident memory (kB; VmRSS, then RssAnon: private memory without shared library pages)"
row "  idle, VmRSS" "$(first "$work/vemo.saturation" rss_idle_kb)" "$(first "$work/coturn.saturation" rss_idle_kb)"
row "  with $clients allocations, VmRSS" "$(first "$work/vemo.saturation" rss_allocations_kb)" \
    "$(first "$work/coturn.saturation" rss_allocations_kb)"
row "  idle, RssAnon" "$(first "$work/vemo.saturation" anon_idle_kb)" "$(first "$work/coturn.saturation" anon_idle_kb)"
row "  with $clients allocations, RssAnon" "$(first "$work/vemo.saturation" anon_allocations_kb)" \
    "$(first "$work/coturn.saturation" anon_allocations_kb)"
echo
echo "targets: saturation echoed messages/s ratio >= 1.00; paced CPU per message ratio <= 0.50"
