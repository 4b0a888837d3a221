# Shared by the benchmarks: the build they measure. Users run the optimised
# build (RelWithDebInfo: -O2); the benches build that, with the test hooks they
# drive (a generated picture in place of the screen, page scripts), in a
# folder of their own: build-bench.

# bench_build FOLDER TARGET...: prints the build folder to measure. Without a
# FOLDER it configures and builds TARGETs in build-bench; a FOLDER given must
# be an optimised build that has them.
bench_build() {
  local given=$1 root build
  shift
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  if [ -z "$given" ]; then
    build="$root/build-bench"
    export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLEK_TESTING=ON >/dev/null
    cmake --build "$build" -j "${VORLEK_JOBS:-$(nproc)}" --target "$@" >/dev/null
  else
    case $given in /*) build=$given ;; *) build="$root/$given" ;; esac
  fi
  if ! grep -q -- '-O2' "$build/CMakeFiles/vorlek_core.dir/flags.make" 2>/dev/null; then
    echo "bench: $build is not the optimised build (-O2); run the bench without a folder" >&2
    return 1
  fi
  echo "$build"
}

# bench_library_seen_js: prints the page helper librarySeen() for a bench's
# page script: resolves true once the library's cards in sight are drawn,
# every picture in them decoded (one that failed to load never is), and the
# frame after it painted; false after 30 s. The grid draws only the cards
# around the view, so this is the library's "shown", not its last card. In
# sight by the card's own box: asking for the box of anything inside a card
# lays that card out.
bench_library_seen_js() {
  cat <<'JS'
const librarySeen = async () => {
  const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const until = performance.now() + 30000;
  for (;;) {
    const cards = Array.from(document.querySelectorAll('#grid .card-clip')).filter((c) => {
      const b = c.getBoundingClientRect();
      return b.width > 0 && b.bottom > 0 && b.top < innerHeight;
    });
    if (cards.length && cards.every((c) => Array.from(c.querySelectorAll('img')).every((i) => i.complete && i.naturalWidth > 0))) break;
    if (performance.now() > until) return false;
    await painted();
  }
  await painted();
  return true;
};
JS
}
