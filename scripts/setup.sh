#!/usr/bin/env bash
# Installs everything Quelva needs to build and test, from Debian's packages:
# the native toolchain and libraries, the test oracles (7zz, rar, unrar,
# bsdtar, ...), clang's fuzzing and sanitizer runtimes, and the mingw-w64
# cross toolchain with wine for the Windows build.
#
# Quick and silent when everything is already there: it asks dpkg first and
# only touches apt when something is missing. Needs root (or sudo) when it
# does have to install.
set -euo pipefail

# One package a line, grouped by why we need it.
PACKAGES=(
  # Build tools
  cmake ninja-build g++ make dpkg-dev pkgconf python3
  ccache                              # compiled objects shared by CI and every worktree
  clang libclang-rt-14-dev            # libFuzzer and the sanitizer runtimes
  # Libraries the engine links
  zlib1g-dev libzstd-dev liblzma-dev libbz2-dev libdeflate-dev libisal-dev
  libgcrypt20-dev libb2-dev libfmt-dev libcli11-dev
  libunrar-dev libunrar-headers       # fallback when the UnRAR source cannot be fetched
  libbrotli-dev liblz4-dev            # the Brotli and LZ4 coders of 7z
  nlohmann-json3-dev                  # the installer's manifest and log
  # Tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev hyperfine
  # Oracles and fixture makers
  7zip libarchive-tools unrar rar pigz zip unzip xz-utils zstd bzip2 lz4 isal
  # Windows cross build and running it
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
  wine64 xvfb xauth imagemagick
)

SOURCES_FILE=/etc/apt/sources.list.d/quelva-nonfree.sources
APT=(apt-get -o DPkg::Lock::Timeout=600 -q -y)
export DEBIAN_FRONTEND=noninteractive

log() { printf 'setup: %s\n' "$*" >&2; }

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# Packages from PACKAGES that dpkg does not report as installed.
missing_packages() {
  local status
  status=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${PACKAGES[@]}" 2>/dev/null || true)
  local p
  for p in "${PACKAGES[@]}"; do
    grep -qE "^${p//+/\\+}(:[a-z0-9]+)? ii" <<<"$status" || echo "$p"
  done
}

# Every apt index target configured now, downloaded or not (hence
# --no-release-info), one a line: type, suite, component, archive, local file,
# optional. Read once: apt takes half a second to answer. (The Optional field
# has no format variable, so the records are read whole.)
TARGETS=""
load_targets() {
  TARGETS=$(apt-get indextargets --no-release-info 2>/dev/null | awk '
    function flush() {
      if (t != "") print t, r, c, u, f, (o == "" ? "no" : o)
      t = r = c = u = f = o = ""
    }
    /^$/ { flush(); next }
    { k = $1; sub(/:$/, "", k); v = $2 }
    k == "Target-Of" { t = v }
    k == "Release" { r = v }
    k == "Component" { c = v }
    k == "Repo-URI" { u = v }
    k == "Filename" { f = v }
    k == "Optional" { o = v }
    END { flush() }')
}

# The machine's own Debian archive and release: the binary entry for the main
# component of a release proper (no "-updates" or "-security" suffix). A
# machine with its own mirror keeps using it; we never name an archive here.
ARCHIVE=""
SUITE=""
find_archive() {
  local line
  line=$(awk '$1 == "deb" && $3 == "main" && $2 !~ /-/ { print $4, $2; exit }' <<<"$TARGETS")
  if [[ -z $line ]]; then
    log "no Debian release with a main component in the apt sources; add one first"
    return 1
  fi
  ARCHIVE=${line%% *}
  ARCHIVE=${ARCHIVE%/}
  SUITE=${line##* }
}

# The "type component" pairs configured for our suite on that archive,
# whichever file configures them.
configured_targets() {
  awk -v s="$SUITE" -v u="$ARCHIVE/" '$2 == s && $4 == u { print $1, $3 }' <<<"$TARGETS" | sort -u
}

# The non-free component (unrar, rar, the UnRAR library) and source packages
# (the Windows dependencies and the native UnRAR library, see
# scripts/build-unrar.sh, are built from Debian's sources) need entries the
# stock image lacks. Add only the missing ones, in a file of our own, so that
# apt never sees a target twice.
ensure_sources() {
  local have want type comps stanza=""
  have=$(configured_targets)
  for type in deb deb-src; do
    comps=""
    for want in main non-free; do
      grep -qx "$type $want" <<<"$have" || comps+="${comps:+ }$want"
    done
    if [[ -n $comps ]]; then
      stanza+="Types: $type
URIs: $ARCHIVE
Suites: $SUITE
Components: $comps
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

"
    fi
  done
  [[ -z $stanza ]] && return 1
  log "adding $SOURCES_FILE"
  if [[ -f $SOURCES_FILE ]]; then
    # Merge with what we wrote before: keep old stanzas, add the new ones.
    stanza="$(cat "$SOURCES_FILE")

$stanza"
  fi
  printf '%s' "$stanza" | as_root tee "$SOURCES_FILE" >/dev/null
  return 0
}

# True when a configured, non-optional index has never been downloaded.
lists_missing() {
  local f
  while read -r f; do
    [[ -n $f ]] || continue
    compgen -G "$f*" >/dev/null || return 0
  done < <(awk '$6 == "no" { print $5 }' <<<"$TARGETS")
  return 1
}

main() {
  local need_update=0 missing
  load_targets
  find_archive
  ensure_sources && { need_update=1; load_targets; }
  lists_missing && need_update=1
  mapfile -t missing < <(missing_packages)
  if ((${#missing[@]} == 0 && need_update == 0)); then
    return 0
  fi
  if ((${#missing[@]})); then
    need_update=1
    log "installing: ${missing[*]}"
  fi
  if ((need_update)); then
    as_root "${APT[@]}" update >/dev/null
  fi
  if ((${#missing[@]})); then
    as_root "${APT[@]}" install --no-install-recommends "${missing[@]}" >/dev/null
    mapfile -t missing < <(missing_packages)
    if ((${#missing[@]})); then
      log "still missing after install: ${missing[*]}"
      return 1
    fi
  fi
  log "dependencies ready"
}

main "$@"
