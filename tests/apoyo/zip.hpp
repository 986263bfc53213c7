// Test support: a small zip writer for hand-made workbook packages, with
// stored and deflated members and the means to write a damaged header
// (a wrong size, CRC or method, an encryption flag, a disk number) or an
// extra block in the directory; an archive image held
// in memory as the zip layer's source.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "import/zip.hpp"

namespace apoyo {

struct MiembroZip {
    MiembroZip(std::string n, std::string d, bool comprimido = true, std::optional<std::uint32_t> t = std::nullopt,
               std::optional<std::uint32_t> c = std::nullopt, std::optional<std::uint16_t> m = std::nullopt,
               bool cif = false)
        : nombre(std::move(n)), datos(std::move(d)), comprimir(comprimido), tamano(t), crc(c), metodo(m),
          cifrado(cif) {}
    std::string nombre;
    std::string datos;
    bool comprimir = true;
    // Header fields written instead of the true ones.
    std::optional<std::uint32_t> tamano;  // declared uncompressed size
    std::optional<std::uint32_t> crc;
    std::optional<std::uint16_t> metodo;
    bool cifrado = false;
    std::string extra;         // the directory entry's extra block
    std::uint16_t disco = 0;   // the entry's disk number
};

// The zip reader's texts for the failures below the damaged-file error: a
// member's data that fail their CRC or do not inflate, a failed read (with
// the system's reason after it) and a file that shrank while it was read.
inline std::string crc_malo(const std::string& miembro) {
    return "Los datos de «" + miembro + "» están dañados: no superan su comprobación (CRC).";
}
inline std::string datos_danados(const std::string& miembro) {
    return "Los datos comprimidos de «" + miembro + "» están dañados.";
}
inline const std::string LECTURA_FALLIDA = "No se puede leer el fichero: ";
inline const std::string FICHERO_ACORTADO = "El fichero se ha acortado mientras se leía.";

// Compresses datos in one call into the raw deflate stream that a zip member holds.
inline std::string desinflado(const std::string& datos) {
    z_stream z{};
    // The negative window bits leave out the zlib header and trailer, which a zip reader would
    // take for compressed data.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // The bound depends on the settings given to deflateInit2, so it is asked for afterwards; room
    // for the worst case lets a single Z_FINISH complete.
    std::string r(deflateBound(&z, static_cast<uLong>(datos.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(datos.data()));
    z.avail_in = static_cast<uInt>(datos.size());
    z.next_out = reinterpret_cast<Bytef*>(r.data());
    z.avail_out = static_cast<uInt>(r.size());
    deflate(&z, Z_FINISH);
    r.resize(z.total_out);
    deflateEnd(&z);
    return r;
}

inline std::string zip(const std::vector<MiembroZip>& miembros) {
    std::string salida;
    std::string central;
    const auto u16 = [](std::string& s, std::uint32_t v) {
        s.push_back(static_cast<char>(v & 0xff));
        s.push_back(static_cast<char>((v >> 8) & 0xff));
    };
    const auto u32 = [&](std::string& s, std::uint32_t v) {
        u16(s, v & 0xffff);
        u16(s, v >> 16);
    };
    for (const MiembroZip& m : miembros) {
        const std::string datos = m.comprimir ? desinflado(m.datos) : m.datos;
        const auto crc = m.crc.value_or(static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(m.datos.data()), static_cast<uInt>(m.datos.size()))));
        const std::uint16_t metodo = m.metodo.value_or(m.comprimir ? 8 : 0);
        const std::uint32_t tamano = m.tamano.value_or(static_cast<std::uint32_t>(m.datos.size()));
        const auto comprimido = static_cast<std::uint32_t>(datos.size());
        const std::uint16_t banderas = static_cast<std::uint16_t>(0x0800 | (m.cifrado ? 1 : 0));
        const auto desplazamiento = static_cast<std::uint32_t>(salida.size());
        // Local header.
        u32(salida, 0x04034b50);
        u16(salida, 20);
        u16(salida, banderas);
        u16(salida, metodo);
        u16(salida, 0);
        u16(salida, 0x21);
        u32(salida, crc);
        u32(salida, comprimido);
        u32(salida, tamano);
        u16(salida, static_cast<std::uint32_t>(m.nombre.size()));
        u16(salida, 0);
        salida += m.nombre;
        salida += datos;
        // Central directory entry.
        u32(central, 0x02014b50);
        u16(central, 20);
        u16(central, 20);
        u16(central, banderas);
        u16(central, metodo);
        u16(central, 0);
        u16(central, 0x21);
        u32(central, crc);
        u32(central, comprimido);
        u32(central, tamano);
        u16(central, static_cast<std::uint32_t>(m.nombre.size()));
        u16(central, static_cast<std::uint32_t>(m.extra.size()));
        u16(central, 0);
        u16(central, m.disco);
        u16(central, 0);
        u32(central, 0);
        u32(central, desplazamiento);
        central += m.nombre;
        central += m.extra;
    }
    const auto inicio = static_cast<std::uint32_t>(salida.size());
    salida += central;
    u32(salida, 0x06054b50);
    u16(salida, 0);
    u16(salida, 0);
    u16(salida, static_cast<std::uint32_t>(miembros.size()));
    u16(salida, static_cast<std::uint32_t>(miembros.size()));
    u32(salida, static_cast<std::uint32_t>(central.size()));
    u32(salida, inicio);
    u16(salida, 0);
    return salida;
}

// An archive image as the zip layer's source; adds the bytes it reads to
// `leidos` when given.
class FuenteMemoria : public lector::zip::Fuente {
public:
    explicit FuenteMemoria(std::string d, std::uint64_t* leidos = nullptr) : d_(std::move(d)), leidos_(leidos) {}
    std::uint64_t tamano() const override { return d_.size(); }
    std::size_t leer(std::uint64_t desde, char* destino, std::size_t n) override {
        if (desde >= d_.size()) return 0;
        const std::size_t k = std::min<std::size_t>(n, d_.size() - static_cast<std::size_t>(desde));
        std::memcpy(destino, d_.data() + desde, k);
        if (leidos_ != nullptr) *leidos_ += k;
        return k;
    }

private:
    std::string d_;
    std::uint64_t* leidos_;
};

}  // namespace apoyo
