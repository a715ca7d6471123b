# Sourced by the checks that boot the mipsel image in full-system mode.
# run_target_until OUT PATTERN LIMIT WHAT BOARD-ARGS...: starts the board
# program with BOARD-ARGS, its console in OUT, and stops it once a line of
# OUT matches the grep pattern PATTERN. 0 then; 1 when the board program
# ended first, 2 when LIMIT seconds passed first (each with the console
# shown and WHAT named).
run_target_until() {
  out=$1
  pattern=$2
  limit=$3
  what=$4
  shift 4
  "$@" >"$out" </dev/null &
  pid=$!
  waited=0
  while ! tr -d '\r' <"$out" | grep -q "$pattern"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      echo "the image's boot ended with $? before $what:"
      cat "$out"
      return 1
    fi
    if [ "$waited" -ge "$limit" ]; then
      kill "$pid"
      wait "$pid" 2>/dev/null
      echo "the image's boot did not reach $what in $limit s:"
      cat "$out"
      return 2
    fi
    sleep 1
    waited=$((waited + 1))
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}
