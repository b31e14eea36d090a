# Shared by the scripts that build libraries from Debian's source packages
# (sourced, not run).

# fetch_debian_sources TOOL PACKAGE...: fetches and unpacks the named source
# packages (Debian patches applied) into the current folder. On failure it
# prints apt's output and a hint (naming TOOL) and returns 1. Needs deb-src
# entries: scripts/setup.sh adds them.
fetch_debian_sources() {
  local tool=$1
  shift
  local apt_opts=(-q -o DPkg::Lock::Timeout=600)
  [[ $(id -u) -eq 0 ]] && apt_opts+=(-o APT::Sandbox::User=root)
  if ! apt-get "${apt_opts[@]}" source "$@" >fetch.log 2>&1; then
    cat fetch.log >&2
    printf '%s: could not fetch the sources of %s; run scripts/setup.sh (it enables deb-src)\n' "$tool" "$*" >&2
    return 1
  fi
}

# source_dir_of NAME: the unpacked source folder of package NAME in the
# current folder (absolute), or nothing.
source_dir_of() { find "$PWD" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n1; }
