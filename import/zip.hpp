// The reader's zip archive reader: the central directory of an archive read
// through a positional source, members found by their exact name and read as
// streams, stored or deflated, with their CRC-32 checked at the end. Private
// to the reader.
//
// Bounds against hostile archives: the directory is at most MAX_DIRECTORIO
// bytes and MAX_ENTRADAS entries and lies inside the file before its end
// record; every member's local header and data lie before the directory; a
// member never yields a byte past its declared size and must yield exactly
// that size.
//
// One archive, one meaning: an archive that another reader could read
// otherwise is damaged, so a name listed twice (as stored, or as looked up
// once a Unicode path field names the entry) and a disk other than the first
// (of an entry, of the zip64 end record) are refused.
//
// Failures: ErrorLectura with the damaged-file message for a file that is no
// zip archive, a damaged directory or local header, a multi-disk archive, a
// repeated name, a member whose data run past or stop short of its declared
// size or whose deflate stream ends before its compressed bytes do, an
// encrypted member or another method than stored and deflate. ErrorOrvela
// with the zip reader's own text, in Spanish, for damaged compressed data and
// a bad CRC (both naming the member), a failed read ("No se puede leer el
// fichero: " and the system's reason) and a file that shrank while it was
// read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "import/limites.hpp"

namespace lector::zip {

// Largest central directory read, and most entries in it (import/limites.hpp).
using lector::MAX_DIRECTORIO;
using lector::MAX_ENTRADAS;

// Where an archive's bytes come from: reads at an offset, never moving a
// shared position, so that it reads the same whatever was read before.
class Fuente {
public:
    virtual ~Fuente() = default;
    // The file's size when it was opened.
    virtual std::uint64_t tamano() const = 0;
    // Reads up to `n` bytes at `desde` into `destino`; fewer only at the end
    // of the file. Raises ErrorOrvela "No se puede leer el fichero: <reason>"
    // when the read fails.
    virtual std::size_t leer(std::uint64_t desde, char* destino, std::size_t n) = 0;
};

// The source over an opened descriptor (on Windows a C runtime descriptor
// over a file handle), which it owns and closes. Raises ErrorOrvela with the
// read error text when the file's size cannot be had.
std::unique_ptr<Fuente> fuente_de_descriptor(int descriptor);

// The seam through which the package turns its opened file into a source:
// `fuente_de_descriptor` unless a test put another in its place (to make
// reads fail, for instance). `cambiar_abridor` returns the one it replaces.
using Abridor = std::unique_ptr<Fuente> (*)(int descriptor);
Abridor cambiar_abridor(Abridor nuevo);
std::unique_ptr<Fuente> abrir_fuente(int descriptor);

// One entry of the central directory.
struct Entrada {
    // The name as it is looked up: the stored bytes (a NUL byte read as a
    // blank), except that a name not marked as UTF-8 and not valid as such is
    // read as code page 437, and a Unicode path field that belongs to the
    // stored name gives the name.
    std::string nombre;
    // The stored name bytes, which the local header repeats.
    std::string crudo;
    std::uint64_t comprimido = 0;      // compressed size
    std::uint64_t tamano = 0;          // uncompressed size
    std::uint64_t desplazamiento = 0;  // offset of the local header
    std::uint32_t crc = 0;
    std::uint16_t metodo = 0;
    std::uint16_t banderas = 0;
};

// An archive with its central directory read.
class Archivo {
public:
    // Reads the end record (searching back over a comment, with the zip64
    // locator and record) and the whole directory. Raises as told above.
    explicit Archivo(std::unique_ptr<Fuente> fuente);

    const std::vector<Entrada>& entradas() const { return entradas_; }
    // The first entry named exactly `nombre`, or null.
    const Entrada* buscar(std::string_view nombre) const;
    Fuente& fuente() { return *fuente_; }
    // Where the member data end: the start of the directory.
    std::uint64_t fin_datos() const { return inicio_directorio_; }

private:
    std::unique_ptr<Fuente> fuente_;
    std::vector<Entrada> entradas_;
    std::uint64_t inicio_directorio_ = 0;
};

// The contents of one member, read as a stream of its uncompressed bytes.
class Contenido {
public:
    // Checks the local header against the entry (signature, name, method)
    // and refuses encrypted members and methods other than stored and
    // deflate. The archive must outlive the stream.
    Contenido(Archivo& archivo, const Entrada& entrada);
    ~Contenido();
    Contenido(Contenido&&) noexcept;
    Contenido& operator=(Contenido&&) = delete;
    Contenido(const Contenido&) = delete;
    Contenido& operator=(const Contenido&) = delete;

    // Reads up to `n` bytes into `destino`; 0 once the member has ended with
    // its declared size and a good CRC. Bytes that reach the end of the data
    // are handed out first; the checks of the end come with the next call.
    std::size_t leer(char* destino, std::size_t n);

    std::uint64_t tamano() const { return tamano_; }

private:
    struct Inflado;
    std::size_t producir(char* destino, std::size_t n);
    void terminar();

    Fuente* fuente_;
    std::string nombre_;  // the member's, for the failures of its data
    std::unique_ptr<Inflado> z_;  // deflate state; none for a stored member
    std::unique_ptr<char[]> entrada_;
    std::uint64_t posicion_ = 0;  // next compressed byte to read
    std::uint64_t quedan_ = 0;    // compressed bytes not read yet
    std::uint64_t tamano_ = 0;
    std::uint64_t leido_ = 0;
    std::uint32_t crc_esperado_ = 0;
    std::uint32_t crc_ = 0;
    bool comprobar_crc_ = true;
    bool fin_ = false;      // no more data
    bool sobrante_ = false;  // compressed bytes left after the deflate stream
    bool cerrado_ = false;  // the end was checked
};

}  // namespace lector::zip
