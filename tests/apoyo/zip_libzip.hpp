// The reader's zip layer beside libzip on the same archive image, for the
// differential test and the fuzz target: both give the member list (names,
// sizes, methods, CRCs), every member's contents or failure, and their
// refusal of the archive, the engine's way (libzip with the rules the engine
// put over it when it used libzip: the damaged-file error for an archive
// that libzip finds no zip, inconsistent or multi-disk and for a member the
// engine refuses; the zip reader's own texts for damaged data and a bad CRC).
//
// Where the engine's rules go past libzip, the engine may refuse what libzip
// reads, as a damaged file: `acordes` takes a rule for what the caller knows
// of the image (the bytes it changed), and `explicado` looks at the image
// itself for one of those rules, so that a fuzzer can tell a refusal the
// rules call for from a fault.
#pragma once

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/errores.hpp"
#include "import/tipos.hpp"
#include "import/zip.hpp"
#include "zip.hpp"

namespace apoyo {

struct LecturaZip {
    std::string apertura;               // "" when the archive opened, else its refusal
    std::vector<std::string> lista;     // name|size|compressed|method|crc
    std::vector<std::string> miembros;  // one outcome per distinct name, in list order
    std::vector<std::string> nombres;   // the names of the list
};

namespace detalle_zip {

inline std::string entrada_texto(const std::string& n, std::uint64_t t, std::uint64_t c, std::uint16_t m,
                                 std::uint32_t crc) {
    return n + "|" + std::to_string(t) + "|" + std::to_string(c) + "|" + std::to_string(m) + "|" + std::to_string(crc);
}

constexpr std::size_t PEDIDO = 4096;

template <class F>
std::string desenlace(F&& f) {
    try {
        return f();
    } catch (const ErrorOrvela& e) {
        return e.what();
    }
}

inline std::string resumen(const std::string& s) { return s.size() > 120 ? s.substr(0, 120) + "..." : s; }

inline bool repite_nombre(const LecturaZip& l) {
    std::unordered_set<std::string> vistos;
    for (const std::string& n : l.nombres) {
        if (!vistos.insert(n).second) return true;
    }
    return false;
}

}  // namespace detalle_zip

// Members are read while the sizes they declare, together, stay within
// `tope` bytes; the others are "sin leer" (for a fuzzer, which must not
// inflate gigabytes).
constexpr std::uint64_t SIN_TOPE = ~std::uint64_t{0};

// libzip with the engine's former rules over it.
inline LecturaZip con_libzip(const std::string& imagen, std::uint64_t tope = SIN_TOPE) {
    using namespace detalle_zip;
    LecturaZip r;
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* fuente = zip_source_buffer_create(imagen.data(), imagen.size(), 0, &ze);
    zip_t* a = zip_open_from_source(fuente, 0, &ze);
    if (a == nullptr) {
        const int c = zip_error_code_zip(&ze);
        r.apertura = c == ZIP_ER_NOZIP || c == ZIP_ER_INCONS || c == ZIP_ER_MULTIDISK ? lector::DANADO
                                                                                        : zip_error_strerror(&ze);
        zip_error_fini(&ze);
        zip_source_free(fuente);
        return r;
    }
    zip_error_fini(&ze);
    std::vector<std::string> nombres;
    const zip_int64_t n = zip_get_num_entries(a, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* nombre = zip_get_name(a, static_cast<zip_uint64_t>(i), 0);
        zip_stat_t st;
        zip_stat_init(&st);
        zip_stat_index(a, static_cast<zip_uint64_t>(i), 0, &st);
        const std::string texto = nombre != nullptr ? nombre : "(sin nombre)";
        r.lista.push_back(entrada_texto(texto, st.size, st.comp_size, st.comp_method, st.crc));
        r.nombres.push_back(texto);
        if (nombre != nullptr && std::find(nombres.begin(), nombres.end(), nombre) == nombres.end()) {
            nombres.emplace_back(nombre);
        }
    }
    std::uint64_t leidos = 0;
    for (const std::string& nombre : nombres) {
        const auto leer = [&]() -> std::string {
            const zip_int64_t i = zip_name_locate(a, nombre.c_str(), 0);
            if (i < 0) return "ausente";
            const auto indice = static_cast<zip_uint64_t>(i);
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(a, indice, 0, &st) != 0) return zip_error_strerror(zip_get_error(a));
            if ((st.valid & ZIP_STAT_SIZE) != 0) {
                if (st.size > tope - leidos) return "sin leer";
                leidos += st.size;
            }
            const zip_uint64_t necesarios = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
            if ((st.valid & necesarios) != necesarios) return lector::DANADO;
            if (st.encryption_method != ZIP_EM_NONE) return lector::DANADO;
            if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) return lector::DANADO;
            zip_file_t* f = zip_fopen_index(a, indice, 0);
            if (f == nullptr) return zip_error_strerror(zip_get_error(a));
            std::string datos;
            std::string fallo;
            char b[PEDIDO];
            for (;;) {
                const std::uint64_t resto = st.size - datos.size();
                const zip_int64_t k = zip_fread(f, b, std::min<std::uint64_t>(PEDIDO, resto + 1));
                if (k < 0) {
                    // The zip reader's failures of a member's data, named
                    // as the engine names them.
                    zip_error_t* e = zip_file_get_error(f);
                    if (zip_error_code_zip(e) == ZIP_ER_CRC) {
                        fallo = crc_malo(nombre);
                    } else if (zip_error_code_zip(e) == ZIP_ER_ZLIB && zip_error_code_system(e) == Z_DATA_ERROR) {
                        fallo = datos_danados(nombre);
                    } else {
                        fallo = zip_error_strerror(e);
                    }
                    break;
                }
                if (static_cast<std::uint64_t>(k) > resto || (k == 0 && resto > 0)) {
                    fallo = lector::DANADO;
                    break;
                }
                if (k == 0) break;
                datos.append(b, static_cast<std::size_t>(k));
            }
            zip_fclose(f);
            return fallo.empty() ? "datos:" + datos : fallo;
        };
        r.miembros.push_back(nombre + " -> " + leer());
    }
    zip_discard(a);
    return r;
}

// The engine's zip layer.
inline LecturaZip con_propio(const std::string& imagen, std::uint64_t tope = SIN_TOPE) {
    using namespace detalle_zip;
    LecturaZip r;
    std::unique_ptr<lector::zip::Archivo> a;
    r.apertura = desenlace([&] {
        a = std::make_unique<lector::zip::Archivo>(std::make_unique<FuenteMemoria>(imagen));
        return std::string();
    });
    if (!a) return r;
    std::vector<std::string> nombres;
    for (const lector::zip::Entrada& e : a->entradas()) {
        r.lista.push_back(entrada_texto(e.nombre, e.tamano, e.comprimido, e.metodo, e.crc));
        r.nombres.push_back(e.nombre);
        if (std::find(nombres.begin(), nombres.end(), e.nombre) == nombres.end()) nombres.push_back(e.nombre);
    }
    std::uint64_t leidos = 0;
    for (const std::string& nombre : nombres) {
        r.miembros.push_back(nombre + " -> " + desenlace([&]() -> std::string {
                                 const lector::zip::Entrada* e = a->buscar(nombre);
                                 if (e == nullptr) return "ausente";
                                 if (e->tamano > tope - leidos) return "sin leer";
                                 leidos += e->tamano;
                                 lector::zip::Contenido f(*a, *e);
                                 std::string datos;
                                 char b[PEDIDO];
                                 while (const std::size_t k = f.leer(b, sizeof b)) datos.append(b, k);
                                 return "datos:" + datos;
                             }));
    }
    return r;
}

// What the engine's own rules allow it to answer where libzip answers otherwise.
enum class ReglaZip {
    igual,  // the same answers
    clave,  // a local header and its entry may disagree: those members may be damaged
    fuera,  // an entry's data may lie past the directory, or its compressed size past its deflate
            // stream: the archive, or that member, may be damaged
    disco,  // a disk number may not be 0: the archive may be damaged
};

// The first answers in which the two readings differ.
inline std::string diferencia(const LecturaZip& l, const LecturaZip& p) {
    using detalle_zip::resumen;
    if (l.apertura != p.apertura) return "apertura: libzip «" + l.apertura + "», propio «" + p.apertura + "»";
    for (std::size_t i = 0; i < std::max(l.lista.size(), p.lista.size()); ++i) {
        const std::string a = i < l.lista.size() ? l.lista[i] : "(nada)";
        const std::string b = i < p.lista.size() ? p.lista[i] : "(nada)";
        if (a != b) return "entrada: libzip «" + resumen(a) + "», propio «" + resumen(b) + "»";
    }
    for (std::size_t i = 0; i < std::max(l.miembros.size(), p.miembros.size()); ++i) {
        const std::string a = i < l.miembros.size() ? l.miembros[i] : "(nada)";
        const std::string b = i < p.miembros.size() ? p.miembros[i] : "(nada)";
        if (a != b) return "miembro: libzip «" + resumen(a) + "», propio «" + resumen(b) + "»";
    }
    return "";
}

// What libzip answers, besides "not a zip archive" and "inconsistent" at
// its opening, for a directory whose figures cannot be right, and which the
// engine takes as a damaged file: a size calling for a zip64 field that is
// missing ("No such file"), an offset past 2^63 ("Seek error: File too
// large"), a member past the end of the file ("Invalid argument"), a stored
// member declared larger than its data ("Zip archive inconsistent", when the
// member is opened).
inline bool directorio_danado(const std::string& libzip) {
    return libzip == "No such file" || libzip == "Seek error: File too large" || libzip == "Invalid argument" ||
           libzip == "Zip archive inconsistent";
}

// Whether the engine's reading agrees with libzip's under `regla`. A name
// that libzip lists twice makes the archive damaged whatever the rule.
inline bool acordes(const LecturaZip& propio, const LecturaZip& libzip, ReglaZip regla) {
    const std::string danado = lector::DANADO;
    if (propio.apertura == libzip.apertura && propio.lista == libzip.lista && propio.miembros == libzip.miembros) {
        return true;
    }
    // libzip's other names for a damaged directory.
    if (propio.apertura == danado && directorio_danado(libzip.apertura)) return true;
    if (propio.apertura == danado && libzip.apertura.empty() && detalle_zip::repite_nombre(libzip)) return true;
    if (propio.apertura.empty() && propio.apertura == libzip.apertura && propio.lista == libzip.lista &&
        propio.miembros.size() == libzip.miembros.size()) {
        bool iguales = true;
        for (std::size_t i = 0; i < propio.miembros.size() && iguales; ++i) {
            const std::string& a = libzip.miembros[i];
            const std::string& b = propio.miembros[i];
            const std::size_t flecha = a.find(" -> ");
            iguales = a == b || (b.ends_with(" -> " + danado) && flecha != std::string::npos &&
                                 directorio_danado(a.substr(flecha + 4)));
        }
        if (iguales) return true;
    }
    if (regla == ReglaZip::igual) return false;
    if ((regla == ReglaZip::fuera || regla == ReglaZip::disco) && propio.apertura == danado &&
        libzip.apertura.empty()) {
        return true;
    }
    if (regla == ReglaZip::disco) return false;
    // The same archive and list; the members differ only where the reader
    // found them damaged.
    if (propio.apertura != libzip.apertura || propio.lista != libzip.lista ||
        propio.miembros.size() != libzip.miembros.size()) {
        return false;
    }
    for (std::size_t i = 0; i < propio.miembros.size(); ++i) {
        const std::string& m = propio.miembros[i];
        if (m != libzip.miembros[i] && !m.ends_with(" -> " + danado)) return false;
    }
    return true;
}

namespace detalle_zip {

inline std::uint32_t u16(const std::string& s, std::uint64_t en) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[en]) | (static_cast<unsigned char>(s[en + 1]) << 8));
}
inline std::uint32_t u32(const std::string& s, std::uint64_t en) { return u16(s, en) | (u16(s, en + 2) << 16); }
inline std::uint64_t u64(const std::string& s, std::uint64_t en) {
    return u32(s, en) | (static_cast<std::uint64_t>(u32(s, en + 4)) << 32);
}

// The deflate data at `desde`, `n` bytes: whether their stream ends before
// they do.
inline bool sobran_bytes(const std::string& imagen, std::uint64_t desde, std::uint64_t n) {
    if (desde > imagen.size() || n > imagen.size() - desde || n == 0) return false;
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(imagen.data() + desde));
    z.avail_in = static_cast<uInt>(std::min<std::uint64_t>(n, 0xffffffffu));
    std::string salida(64 * 1024, '\0');
    int r = Z_OK;
    std::uint64_t hecho = 0;
    while (r == Z_OK && hecho < (64u << 20)) {
        z.next_out = reinterpret_cast<Bytef*>(salida.data());
        z.avail_out = static_cast<uInt>(salida.size());
        r = inflate(&z, Z_NO_FLUSH);
        hecho += salida.size() - z.avail_out;
    }
    const bool sobran = r == Z_STREAM_END && z.avail_in > 0;
    inflateEnd(&z);
    return sobran;
}

}  // namespace detalle_zip

// For a fuzzer, where no rule is known from the bytes changed: whether the
// image holds what one of the engine's rules refuses and libzip reads, read
// from the image itself (its directory walked as the engine and libzip walk
// it, once the engine has read the same list as libzip): an entry or the
// zip64 end record on another disk, a local header that does not match its
// entry, data that lie past the directory or a deflate stream that ends
// before its compressed bytes; and two end records, of which libzip may
// take the earlier (when it finds the later inconsistent) and the engine
// never does.
// `propio` is the engine's reading of it.
inline bool explicado(const std::string& imagen, const LecturaZip& propio, const LecturaZip& libzip) {
    using namespace detalle_zip;
    const std::string danado = lector::DANADO;
    if (acordes(propio, libzip, ReglaZip::igual)) return true;
    if (!libzip.apertura.empty()) return false;
    // The end record as both readers look for it: the last one whose
    // comment ends the file, else the last that fits.
    const std::uint64_t tam = imagen.size();
    if (tam < 22) return false;
    std::optional<std::uint64_t> fin;
    for (std::uint64_t i = tam - 22 + 1; i-- > 0 && tam - i <= 22 + 0xffff + 20;) {
        if (u32(imagen, i) != 0x06054b50) continue;
        const std::uint64_t resto = tam - i - 22;
        if (u16(imagen, i + 20) == resto) {
            fin = i;
            break;
        }
        if (u16(imagen, i + 20) < resto && !fin) fin = i;
    }
    if (!fin) return false;
    // With another end record further back, libzip may take that one where
    // it finds this one's directory unreadable or inconsistent; the engine
    // takes this one always. An archive of two directories has no one
    // meaning: the two readings may differ in the whole archive.
    bool otro_fin = false;  // another end record, which could count what libzip lists
    for (std::uint64_t i = *fin; i-- > 0 && tam - i <= 22 + 0xffff + 20;) {
        if (u32(imagen, i) != 0x06054b50) continue;
        if (propio.apertura == danado || (i + 22 <= tam && u16(imagen, i + 10) == libzip.lista.size() &&
                                          u16(imagen, *fin + 10) != libzip.lista.size())) {
            otro_fin = true;
        }
    }
    if (otro_fin) return true;
    std::uint64_t entradas = u16(imagen, *fin + 10);
    std::uint64_t inicio = u32(imagen, *fin + 16);
    bool archivo = false;                // a rule that refuses the whole archive
    if (*fin >= 20 && u32(imagen, *fin - 20) == 0x07064b50) {
        const std::uint64_t r64 = u64(imagen, *fin - 20 + 8);
        if (r64 + 56 > tam) return false;
        entradas = u64(imagen, r64 + 32);
        inicio = u64(imagen, r64 + 48);
        if (u32(imagen, r64 + 16) != 0 || u32(imagen, r64 + 20) != 0) archivo = true;
    }
    std::vector<std::uint64_t> miembros;  // the entries a rule refuses
    std::uint64_t p = inicio;
    for (std::uint64_t k = 0; k < entradas; ++k) {
        if (p + 46 > tam || u32(imagen, p) != 0x02014b50) return false;
        const std::uint32_t n_nombre = u16(imagen, p + 28);
        const std::uint32_t n_extra = u16(imagen, p + 30);
        const std::uint32_t n_comentario = u16(imagen, p + 32);
        if (p + 46 + n_nombre + n_extra + n_comentario > tam) return false;
        std::uint64_t comprimido = u32(imagen, p + 20);
        std::uint64_t local = u32(imagen, p + 42);
        std::uint32_t disco = u16(imagen, p + 34);
        const std::uint16_t metodo = static_cast<std::uint16_t>(u16(imagen, p + 10));
        const std::string crudo = imagen.substr(static_cast<std::size_t>(p + 46), n_nombre);
        // The zip64 field, when a size calls for it.
        for (std::uint64_t e = p + 46 + n_nombre; e + 4 <= p + 46 + n_nombre + n_extra;) {
            const std::uint32_t id = u16(imagen, e);
            const std::uint32_t largo = u16(imagen, e + 2);
            if (id == 1) {
                std::uint64_t q = e + 4;
                if (u32(imagen, p + 24) == 0xffffffff) q += 8;
                if (u32(imagen, p + 20) == 0xffffffff && q + 8 <= e + 4 + largo) {
                    comprimido = u64(imagen, q);
                    q += 8;
                }
                if (u32(imagen, p + 42) == 0xffffffff && q + 8 <= e + 4 + largo) {
                    local = u64(imagen, q);
                    q += 8;
                }
                if (disco == 0xffff && q + 4 <= e + 4 + largo) disco = u32(imagen, q);
                break;
            }
            e += 4 + largo;
        }
        if (disco != 0) archivo = true;
        if (local + 30 > inicio || comprimido > inicio - local - 30) {
            archivo = true;
        } else {
            const std::uint64_t datos = local + 30 + u16(imagen, local + 26) + u16(imagen, local + 28);
            if (u32(imagen, local) != 0x04034b50 || u16(imagen, local + 8) != metodo ||
                u16(imagen, local + 26) != n_nombre ||
                imagen.compare(static_cast<std::size_t>(local + 30), n_nombre, crudo) != 0 || datos > inicio ||
                comprimido > inicio - datos || (metodo == 8 && sobran_bytes(imagen, datos, comprimido))) {
                miembros.push_back(k);
            }
        }
        p += 46 + n_nombre + n_extra + n_comentario;
    }
    if (archivo) return propio.apertura == danado;
    if (miembros.empty()) return false;
    // The same list; a member differs only where a rule refuses it, and the
    // engine found it damaged.
    if (!propio.apertura.empty() || propio.lista != libzip.lista || propio.miembros.size() != libzip.miembros.size()) {
        return false;
    }
    for (std::size_t i = 0; i < propio.miembros.size(); ++i) {
        const std::string& m = propio.miembros[i];
        if (m == libzip.miembros[i]) continue;
        const bool regla = std::any_of(miembros.begin(), miembros.end(), [&](std::uint64_t k) {
            return k < propio.nombres.size() && m.starts_with(propio.nombres[static_cast<std::size_t>(k)] + " -> ");
        });
        if (!regla || !m.ends_with(" -> " + danado)) return false;
    }
    return true;
}

}  // namespace apoyo
