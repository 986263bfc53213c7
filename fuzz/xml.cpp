// Fuzz target: the reader's XML tokenizer against Expat on the same bytes
// (tests/apoyo/xml_expat.hpp): both must give the same events or both
// refuse, save for the known departures of Expat from XML. The first input
// byte picks the chunk sizes each parser is fed in; the rest is the document.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tests/apoyo/xml_expat.hpp"

namespace {

std::vector<std::size_t> trozos(unsigned k) {
    switch (k % 8) {
    case 0: return {};
    case 1: return {1};
    case 2: return {2};
    case 3: return {3};
    case 4: return {7};
    case 5: return {k / 8 + 1};
    case 6: return {1, 5, 2, 13};
    default: return {64, 1};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
    if (n == 0) return 0;
    const std::string_view doc(reinterpret_cast<const char*>(datos) + 1, n - 1);
    const apoyo::LecturaXml mio = apoyo::con_tokenizador(doc, trozos(datos[0]));
    const apoyo::LecturaXml expat = apoyo::con_expat(doc, trozos(datos[0] / 8u + 3u));
    if (!apoyo::coinciden(mio, expat) && !apoyo::diferencia_admitida(doc, mio, expat)) {
        std::fprintf(stderr, "tokenizador: %s\nexpat: %s\n", apoyo::mostrar(mio).c_str(), apoyo::mostrar(expat).c_str());
        std::abort();
    }
    return 0;
}
