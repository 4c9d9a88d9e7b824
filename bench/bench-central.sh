# Sourced by the benchmark scripts. start_bench_central DOWNLOADS starts the
# reference central platform on a loopback port for that download area, with
# a test PKI in $work/pki (TLS verified against its test authority), routes
# the central host names to it ($work/net-config.json) and stops it when the
# script exits. Needs build, work, source_dir, hosts; sets port, admin_port
# and central_pid.
start_bench_central() {
  local downloads=$1
  bash "$source_dir/tools/pki/make-test-pki.sh" "$work/pki" "$hosts" >/dev/null
  printf '{"schools": []}\n' > "$work/central-data.json"
  rm -f "$work/central-ready.json"
  "$build/tools/central/korvane-central" --data "$work/central-data.json" --downloads "$downloads" \
    --cert "$work/pki/central-chain.pem" --key "$work/pki/central.key" \
    --listen 127.0.0.1:0 --admin 127.0.0.1:0 --ready-file "$work/central-ready.json" \
    >"$work/central.log" 2>&1 &
  central_pid=$!
  trap 'kill "$central_pid" 2>/dev/null || true; wait "$central_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 1 100); do
    [ -f "$work/central-ready.json" ] && break
    kill -0 "$central_pid" 2>/dev/null || { cat "$work/central.log" >&2; exit 1; }
    sleep 0.1
  done
  [ -f "$work/central-ready.json" ] || { echo "The central platform did not start." >&2; exit 1; }
  port=$(sed -n 's/.*"https_port":\([0-9]*\).*/\1/p' "$work/central-ready.json")
  admin_port=$(sed -n 's/.*"admin_port":\([0-9]*\).*/\1/p' "$work/central-ready.json")
  bash "$source_dir/tools/netns/write-net-config.sh" "$work/net-config.json" "$hosts" 127.0.0.1 "$port" \
    "$work/pki/ca.pem"
}
