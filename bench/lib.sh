# Helpers the bench scripts share; sourced, never run. The caller sets `pids`
# (every process it started, for its exit trap), `corvane` and `ref` (paths,
# possibly empty) and defines skip().

# The binaries under test: --corvane PATH, else the tree's own build; --ref
# must name an executable. Both become absolute paths.
find_binaries() {  # dir of the script
  local c
  if [ -z "$corvane" ]; then
    for c in "$1/../build/corvane" "$1/../build-release/corvane"; do
      [ -x "$c" ] && { corvane=$c; break; }
    done
  fi
  [ -n "$corvane" ] && [ -x "$corvane" ] || skip "no corvane binary (build it, or pass --corvane PATH)"
  corvane=$(readlink -f "$corvane")
  if [ -n "$ref" ]; then
    [ -x "$ref" ] || { echo "--ref: $ref is not an executable" >&2; exit 2; }
    ref=$(readlink -f "$ref")
  fi
}

start_in() {  # ns log cmd...
  local ns=$1 log=$2; shift 2
  ip netns exec "$ns" "$@" >"$log" 2>&1 &
  started=$!
  pids+=($started)
}

stop_pids() {
  local p q keep=()
  for p in "$@"; do kill "$p" 2>/dev/null; done
  for p in "$@"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  # Forget them, so that the exit trap never signals a reused pid.
  for q in "${pids[@]}"; do
    case " $* " in *" $q "*) ;; *) keep+=("$q") ;; esac
  done
  pids=("${keep[@]}")
}

stat() {  # numbers... -> "median min max" (empty for no numbers)
  [ $# -gt 0 ] || return
  printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END{
    m=(NR%2)? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2; print m, v[1], v[NR]}'
}
med() { stat $1 | awk '{print $1}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (a=="" || b=="" || b==0) print "-"; else printf "%.2f", a/b }'; }

# Installs the Debian packages named (the tools a bench lacks), with one
# index update when the first try fails; skips the bench when they cannot be
# had. Nothing to do without names.
install_missing() {
  [ $# -gt 0 ] || return 0
  echo "installing $*"
  DEBIAN_FRONTEND=noninteractive timeout 300 apt-get install -y -q "$@" >/dev/null 2>&1 ||
    { timeout 300 apt-get update -q >/dev/null 2>&1 &&
      DEBIAN_FRONTEND=noninteractive timeout 300 apt-get install -y -q "$@" >/dev/null 2>&1; } ||
    skip "cannot install $*"
}
