// The reader's XML tokenizer beside Expat on the same bytes, for the
// differential test and fuzz target: both give the sequence of their events
// (start with its resolved name and attributes in order, end, character data
// joined between markup events) or their refusal.
//
// Expat is set up as the reader had it: namespaces on with the separator
// SEP, a document type declaration refused from its handler, no parameter
// entities, elements nested at most MAX_PROFUNDIDAD deep. Names in both are
// written as Expat gives them: namespace name, SEP, local name.
#pragma once

#include <expat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "common/errores.hpp"
#include "import/lector.hpp"
#include "import/xml.hpp"

namespace apoyo {

struct LecturaXml {
    bool acepta = false;
    bool danado = false;         // refused as a damaged file (ErrorLectura)
    std::string error;           // the refusal's text
    std::vector<std::string> eventos;
    int codigo_expat = 0;        // Expat's error code, when Expat refused
    std::int64_t byte_expat = -1;  // where Expat stopped, when it refused
};

namespace detalle_xml {

// `s`, UTF-8, with U+00AA, U+00B5 and U+00BA written as U+00C0.
inline std::string utf8_latin1_como_nombre(std::string s) {
    for (std::size_t k = 0; k + 1 < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[k + 1]);
        if (static_cast<unsigned char>(s[k]) == 0xC2 && (b == 0xAA || b == 0xB5 || b == 0xBA)) {
            s[k] = static_cast<char>(0xC3);
            s[k + 1] = static_cast<char>(0x80);
        }
    }
    return s;
}

inline void texto(std::vector<std::string>& ev, std::string_view s) {
    if (!ev.empty() && ev.back().front() == 'T') {
        ev.back().append(s);
    } else {
        ev.push_back("T" + std::string(s));
    }
}

inline std::string nombre(std::string_view uri, std::string_view local) {
    return uri.empty() ? std::string(local) : std::string(uri) + lector::xml::SEP + std::string(local);
}

class Registro : public lector::xml::Tokenizador {
public:
    std::vector<std::string> eventos;

protected:
    void inicio(const lector::xml::Nombre& n, const lector::xml::Atributo* a, std::size_t k) override {
        std::string e = "S" + nombre(n.uri, n.local);
        for (std::size_t i = 0; i < k; ++i) {
            e += '\n' + nombre(a[i].nombre.uri, a[i].nombre.local) + '=' + std::string(a[i].valor);
        }
        eventos.push_back(e);
    }
    void fin(const lector::xml::Nombre& n) override { eventos.push_back("E" + nombre(n.uri, n.local)); }
    void texto(std::string_view s) override { detalle_xml::texto(eventos, s); }
};

struct EstadoExpat {
    XML_Parser p;
    std::vector<std::string> eventos;
    std::size_t profundidad = 0;
    bool danado = false;
};

inline void parar(EstadoExpat* e) {
    e->danado = true;
    XML_StopParser(e->p, XML_FALSE);
}

}  // namespace detalle_xml

// The sizes of the chunks the document is fed in: `trozos` cycles through
// them (empty: the whole document at once).
inline std::vector<std::size_t> cortes(std::size_t total, const std::vector<std::size_t>& trozos) {
    std::vector<std::size_t> r;
    std::size_t hecho = 0;
    for (std::size_t i = 0; hecho < total; ++i) {
        const std::size_t t = trozos.empty() ? total : std::max<std::size_t>(1, trozos[i % trozos.size()]);
        r.push_back(std::min(t, total - hecho));
        hecho += r.back();
    }
    return r;
}

inline LecturaXml con_tokenizador(std::string_view doc, const std::vector<std::size_t>& trozos = {}) {
    LecturaXml r;
    detalle_xml::Registro a;
    try {
        std::size_t hecho = 0;
        for (const std::size_t t : cortes(doc.size(), trozos)) {
            char* b = a.buffer(t);
            std::copy_n(doc.data() + hecho, t, b);
            hecho += t;
            a.consumir(t, false);
        }
        a.buffer(0);
        a.consumir(0, true);
        r.acepta = true;
    } catch (const lector::ErrorLectura& e) {
        r.danado = true;
        r.error = e.what();
    } catch (const ErrorOrvela& e) {
        r.error = e.what();
    }
    r.eventos = std::move(a.eventos);
    return r;
}

inline LecturaXml con_expat(std::string_view doc, const std::vector<std::size_t>& trozos = {}) {
    using detalle_xml::EstadoExpat;
    LecturaXml r;
    EstadoExpat e{XML_ParserCreateNS(nullptr, lector::xml::SEP), {}, 0, false};
    XML_SetUserData(e.p, &e);
    XML_SetElementHandler(
        e.p,
        [](void* d, const XML_Char* n, const XML_Char** at) {
            auto* s = static_cast<EstadoExpat*>(d);
            if (++s->profundidad > lector::xml::MAX_PROFUNDIDAD) return detalle_xml::parar(s);
            std::string ev = "S" + std::string(n);
            for (const XML_Char** a = at; *a != nullptr; a += 2) ev += '\n' + std::string(a[0]) + '=' + a[1];
            s->eventos.push_back(ev);
        },
        [](void* d, const XML_Char* n) {
            auto* s = static_cast<EstadoExpat*>(d);
            --s->profundidad;
            s->eventos.push_back("E" + std::string(n));
        });
    XML_SetCharacterDataHandler(e.p, [](void* d, const XML_Char* s, int n) {
        detalle_xml::texto(static_cast<EstadoExpat*>(d)->eventos, std::string_view(s, static_cast<std::size_t>(n)));
    });
    XML_SetStartDoctypeDeclHandler(e.p, [](void* d, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        detalle_xml::parar(static_cast<EstadoExpat*>(d));
    });
    XML_SetParamEntityParsing(e.p, XML_PARAM_ENTITY_PARSING_NEVER);
    bool bien = true;
    std::size_t hecho = 0;
    for (const std::size_t t : cortes(doc.size(), trozos)) {
        if (XML_Parse(e.p, doc.data() + hecho, static_cast<int>(t), XML_FALSE) != XML_STATUS_OK) {
            bien = false;
            break;
        }
        hecho += t;
    }
    if (bien && XML_Parse(e.p, nullptr, 0, XML_TRUE) != XML_STATUS_OK) bien = false;
    r.acepta = bien && !e.danado;
    r.danado = e.danado;
    if (!bien && !e.danado) {
        r.codigo_expat = XML_GetErrorCode(e.p);
        r.error = XML_ErrorString(XML_GetErrorCode(e.p));
        r.byte_expat = XML_GetCurrentByteIndex(e.p);
    }
    r.eventos = std::move(e.eventos);
    XML_ParserFree(e.p);
    return r;
}

// The events, readable, for a failure message.
inline std::string mostrar(const LecturaXml& l) {
    std::string r = l.acepta ? "acepta" : "rechaza (" + l.error + ")";
    for (const std::string& e : l.eventos) {
        r += "\n  ";
        for (const char c : e) {
            const auto b = static_cast<unsigned char>(c);
            if (c == lector::xml::SEP) {
                r += '|';
            } else if (c == '\n') {
                r += " @";
            } else if (b < 0x20 || b == 0x7f) {
                static const char* const HEX = "0123456789abcdef";
                r += "\\x";
                r += HEX[b >> 4];
                r += HEX[b & 15];
            } else {
                r += c;
            }
        }
    }
    return r;
}

// Whether the two readings agree: both refuse, or both accept with the same
// events.
inline bool coinciden(const LecturaXml& a, const LecturaXml& b) {
    if (!a.acepta && !b.acepta) return true;
    return a.acepta == b.acepta && a.eventos == b.eventos;
}

namespace detalle_xml {

// `doc` with the three letters that Expat's Latin-1 table takes as name
// characters and XML 1.0 (fifth edition) does not (U+00AA, U+00B5, U+00BA)
// written as one that both take (U+00C0), in the document's encoding as the
// tokenizer decides it; `utf8` says how the events give them.
inline std::string latin1_como_nombre(std::string_view doc) {
    std::string s(doc);
    const auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    const auto es = [](unsigned c) { return c == 0xAA || c == 0xB5 || c == 0xBA; };
    if (s.size() >= 2 && (byte(0) == 0 || byte(1) == 0 || (byte(0) == 0xFE && byte(1) == 0xFF) ||
                          (byte(0) == 0xFF && byte(1) == 0xFE))) {
        const bool le = byte(1) == 0 || byte(0) == 0xFF;
        for (std::size_t k = 0; k + 1 < s.size(); k += 2) {
            const std::size_t alto = le ? k + 1 : k;
            const std::size_t bajo = le ? k : k + 1;
            if (byte(alto) == 0 && es(byte(bajo))) s[bajo] = static_cast<char>(0xC0);
        }
        return s;
    }
    std::string cabeza;
    for (const char c : s.substr(0, 128)) cabeza += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (cabeza.starts_with("<?xml") && cabeza.find("iso-8859-1") != std::string::npos) {
        for (char& c : s) {
            if (es(static_cast<unsigned char>(c))) c = static_cast<char>(0xC0);
        }
        return s;
    }
    return utf8_latin1_como_nombre(s);
}

}  // namespace detalle_xml

// Known departures of Expat from XML 1.0 (fifth edition), where the
// tokenizer follows XML: Expat accepts any version number of letters,
// digits, dots and hyphens (XML: 1. and digits); Expat takes three letters
// of Latin-1 (ª, µ and º) as name characters, which the fifth edition does
// not (the two readings then agree once those letters are another that
// both take); Expat refuses name characters of the fifth edition that its
// older tables lack (all of those beyond the basic plane among them), and
// stops at such a character.
inline bool diferencia_admitida(std::string_view doc, const LecturaXml& mio, const LecturaXml& expat) {
    if (!mio.acepta && !mio.danado && expat.acepta && doc.find_first_of("\xAA\xB5\xBA") != std::string_view::npos) {
        LecturaXml otra = con_tokenizador(detalle_xml::latin1_como_nombre(doc));
        LecturaXml suya = expat;
        for (std::string& e : suya.eventos) e = detalle_xml::utf8_latin1_como_nombre(e);
        if (otra.acepta && coinciden(otra, suya)) return true;
    }
    if (!mio.acepta && !mio.danado && expat.acepta) {
        // The declaration's ASCII, the zero bytes of UTF-16 and any byte
        // order mark left out.
        std::string s;
        for (const char c : doc.substr(0, 256)) {
            if (c != '\0' && static_cast<unsigned char>(c) < 0x80) s += c;
        }
        if (!s.starts_with("<?xml")) return false;
        std::size_t i = s.find("version");
        if (i == std::string::npos || (i = s.find_first_of("\"'", i)) == std::string::npos) return false;
        const std::size_t j = s.find(s[i], i + 1);
        if (j == std::string::npos) return false;
        const std::string v = s.substr(i + 1, j - i - 1);
        bool bien = v.size() > 2 && v.starts_with("1.");
        for (std::size_t k = 2; bien && k < v.size(); ++k) bien = v[k] >= '0' && v[k] <= '9';
        return !bien;
    }
    if (mio.acepta && !expat.acepta && expat.codigo_expat == XML_ERROR_INVALID_TOKEN && expat.byte_expat >= 0 &&
        static_cast<std::size_t>(expat.byte_expat) < doc.size()) {
        const auto b = static_cast<std::size_t>(expat.byte_expat);
        auto byte = [&](std::size_t k) { return k < doc.size() ? static_cast<unsigned char>(doc[k]) : 0u; };
        const bool doble = doc.size() >= 2 && (byte(0) == 0 || byte(1) == 0 || (byte(0) == 0xFE && byte(1) == 0xFF) ||
                                               (byte(0) == 0xFF && byte(1) == 0xFE));
        if (!doble) return byte(b) >= 0x80;
        const bool le = byte(1) == 0 || byte(0) == 0xFF;
        const unsigned unidad = le ? (byte(b) | byte(b + 1) << 8) : (byte(b) << 8 | byte(b + 1));
        return unidad >= 0x80;
    }
    return false;
}

}  // namespace apoyo
