# The tests of scripts/test.sh take turns: its parts build side by side, but
# only one runs tests at a time (some wait for answers within a deadline),
# each holding the lock named by ORVELA_TURNO_PRUEBAS while it does. Without
# that variable (scripts/windows.sh on its own) there is nothing to wait for.
tomar_turno() {
  if [ -n "${ORVELA_TURNO_PRUEBAS:-}" ]; then
    exec 9>>"$ORVELA_TURNO_PRUEBAS"
    flock 9
  fi
}
# Released explicitly, so that a process the tests left behind, which holds
# the descriptor too, keeps no lock; nothing happens when it is not held.
dejar_turno() {
  if [ -n "${ORVELA_TURNO_PRUEBAS:-}" ] && { true >&9; } 2>/dev/null; then
    flock -u 9
    exec 9>&-
  fi
}
