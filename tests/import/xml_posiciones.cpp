// The line and column that the XML tokenizer gives for a fault, far into a
// document: after hundreds of lines, short and long, of ASCII and of
// multi-byte characters, fed whole and in chunks. The expected position is
// counted here character by character. This program is also built with the
// tokenizer's SIMD path turned off (test_xml_posiciones_portatil), so that
// every machine runs the portable counting that machines without SSE2 use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "common/errores.hpp"
#include "import/xml.hpp"

namespace {

class Mudo : public lector::xml::Tokenizador {
protected:
    void inicio(const lector::xml::Nombre&, const lector::xml::Atributo*, std::size_t) override {}
    void fin(const lector::xml::Nombre&) override {}
    void texto(std::string_view) override {}
};

// The fault's message for `doc` fed in chunks of `trozo` bytes (0: whole).
std::string fallo(const std::string& doc, std::size_t trozo) {
    Mudo m;
    try {
        std::size_t hecho = 0;
        while (hecho < doc.size()) {
            const std::size_t n = trozo == 0 ? doc.size() : std::min(trozo, doc.size() - hecho);
            std::copy_n(doc.data() + hecho, n, m.buffer(n));
            hecho += n;
            m.consumir(n, false);
        }
        m.buffer(0);
        m.consumir(0, true);
    } catch (const ErrorOrvela& e) {
        return e.what();
    }
    return "(sin error)";
}

// The position of byte `p` of `doc`: lines end at a line feed (a carriage
// return and line feed count once), columns count characters from 1.
std::string posicion(const std::string& doc, std::size_t p) {
    std::size_t linea = 1;
    std::size_t columna = 1;
    for (std::size_t i = 0; i < p; ++i) {
        const auto b = static_cast<unsigned char>(doc[i]);
        if (b == '\n') {
            if (i == 0 || doc[i - 1] != '\r') ++linea;
            columna = 1;
        } else if (b == '\r') {
            ++linea;
            columna = 1;
        } else if ((b & 0xC0) != 0x80) {
            ++columna;
        }
    }
    return "línea " + std::to_string(linea) + ", columna " + std::to_string(columna);
}

std::string repetir(const std::string& s, std::size_t veces) {
    std::string r;
    for (std::size_t i = 0; i < veces; ++i) r += s;
    return r;
}

}  // namespace

TEST(PosicionesXml, LineasYColumnasLejosDelPrincipio) {
    struct Caso {
        std::string nombre;
        std::string antes;  // the document up to the fault
        std::string falta;  // the fault and what follows it
    };
    const std::vector<Caso> casos = {
        // Many short lines: thousands of line feeds within a few kilobytes.
        {"líneas cortas", "<a>\n" + repetir("ab\n", 4000), "\x01</a>"},
        {"líneas vacías", "<a>" + repetir("\n", 3000) + "x", "\x02</a>"},
        // Long lines of multi-byte characters, then the fault far into one.
        {"eñes", "<a>" + repetir(repetir("ñ", 700) + "\n", 350) + repetir("€", 500), "\x01</a>"},
        {"cuatro bytes", "<a>" + repetir(repetir("\xF0\x9F\x98\x80", 300) + "x\n", 320) + repetir("é", 3000),
         "\x01</a>"},
        // Carriage returns, with and without line feeds.
        {"retornos", "<a>" + repetir("línea\r\n", 200) + repetir("otra\r", 200) + repetir("más\n", 200) + "ü",
         "\x01</a>"},
        // A fault in markup, not in text.
        {"etiqueta", "<a>" + repetir("<b>ñandú\n</b>", 500) + "<b ", "=\"1\"/></a>"},
        {"cierre", "<a>" + repetir(repetir("á", 5000) + "\n", 310) + "<b>", "</c></a>"},
    };
    for (const Caso& c : casos) {
        const std::string doc = c.antes + c.falta;
        const std::string esperada = posicion(doc, c.antes.size());
        for (const std::size_t trozo : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096},
                                        std::size_t{65536}}) {
            const std::string f = fallo(doc, trozo);
            EXPECT_NE(f.find("XML mal formado en la " + esperada + ":"), std::string::npos)
                << c.nombre << ", trozos de " << trozo << ": " << f << " (se esperaba " << esperada << ")";
        }
    }
}
