# Installs the Debian packages named in its arguments that are missing:
# one `apt-get update`, then one `apt-get install -y`.
instalar_paquetes() {
  local faltan=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      faltan+=("$p")
    fi
  done
  if [ ${#faltan[@]} -eq 0 ]; then
    return 0
  fi
  echo "Instalando: ${faltan[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${faltan[@]}"
}

PAQUETES_MOTOR=(g++ make cmake pkg-config libsqlite3-dev zlib1g-dev libboost1.81-dev nlohmann-json3-dev)
# Only for the tests: utf8proc for the check of the engine's Unicode tables,
# libzip and Expat as the oracles of the reader's own zip reader and XML
# tokenizer.
# ccache keeps the compilations of one run for the next (CMakeLists.txt uses
# it when it is there).
PAQUETES_PRUEBAS=("${PAQUETES_MOTOR[@]}" ninja-build ccache libgtest-dev libbenchmark-dev libutf8proc-dev libzip-dev
  libexpat1-dev)
# The Windows build and its run under wine. Debian's npm (which fetches the
# database's sources) conflicts with the Node.js that some machines bring
# their own npm with: it is installed only when there is no npm at all.
PAQUETES_WINDOWS=(cmake ninja-build ccache g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  libz-mingw-w64-dev googletest libboost1.81-dev nlohmann-json3-dev wine64 curl)
command -v npm >/dev/null || PAQUETES_WINDOWS+=(npm)
