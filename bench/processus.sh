# What the bench scripts share to run their servers, proxies and clients
# (sourced by bench/*/lancer.sh).

# Waits (20 s at most) for a line starting with $2 in a log; prints its rest.
attendre_ligne() {
  i=0
  while ! grep -q "^$2" "$1" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 200 ] || { echo "rien : $2 dans $1" >&2; return 1; }; sleep 0.1
  done
  sed -n "s/^$2 *//p" "$1" | head -n1
}

# Ends a process and waits for it (5 s, then KILL).
arreter() {
  kill -TERM "$1" 2>/dev/null || return 0
  i=0
  while kill -0 "$1" 2>/dev/null && [ $i -lt 50 ]; do i=$((i + 1)); sleep 0.1; done
  kill -9 "$1" 2>/dev/null || true
}
