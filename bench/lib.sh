# Shell helpers of the bench scripts (sourced; the script defines `log`).

# Waits up to 20 s for a line matching $2 in file $1 and prints it.
wait_line() {
  local i
  for i in $(seq 1 200); do
    if grep -a -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  log "timed out waiting for '$2' in $1:"
  cat "$1" >&2 || true
  return 1
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# The first free port on 127.0.0.1 from $1 on (200 tried).
free_port() {
  local p
  for p in $(seq "$1" $(($1 + 200))); do
    if port_free "$p"; then echo "$p"; return 0; fi
  done
  return 1
}
