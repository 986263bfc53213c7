// The workbook package: the zip archive of an .xlsx file, its members read
// as streams or as XML trees, the relationships of a part, the workbook part
// and its sheet list. Part names are compared without regard to ASCII
// letter case, an exact name first. Private to the reader.
//
// Bounds against hostile archives (import/limites.hpp): only a regular file
// of at most MAX_FICHERO bytes is opened (checked on the opened descriptor);
// a member is never inflated past its declared size and must hold exactly
// that size, its CRC is checked at its end; a member whose declared size
// passes PROPORCION_MAXIMA times its compressed size (beyond
// GRACIA_PROPORCION) is refused before a byte of it is inflated; encrypted
// members and methods other than stored and deflate are refused; a part read
// whole (relationships, workbook, shared strings) or streamed into what the
// reading keeps of it (styles) is at most MAX_PARTE bytes, a sheet at most
// MAX_HOJA. Past a bound: ErrorLectura with the damaged-file message, or
// with the too-large message (DEMASIADO_GRANDE) for a member that would
// grow too far when inflated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "import/limites.hpp"
#include "import/tipos.hpp"
#include "import/xml.hpp"
#include "import/zip.hpp"

namespace lector {

// Namespace names of the package's XML parts.
inline constexpr std::string_view NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view NS_R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view NS_PKG = "http://schemas.openxmlformats.org/package/2006/relationships";

// An open workbook package, which owns its file: closed when the package
// goes. It must outlive the members opened from it.
class Paquete {
public:
    explicit Paquete(std::unique_ptr<zip::Fuente> fuente) : archivo_(std::move(fuente)) {}
    zip::Archivo& archivo() { return archivo_; }

private:
    zip::Archivo archivo_;
};

// Opens and indexes the package. Raises ErrorLectura for a file that is not
// a readable workbook.
Paquete _abrir_zip(const std::string& ruta);

// One member opened as a decompressing stream.
class Miembro {
public:
    // The member that holds part `nombre` (the one of exactly that name,
    // else the first whose name differs only in ASCII letter case), or none
    // when the archive has no such member. `tope` bounds its declared size (0: no bound beyond the
    // one on inflation). Raises ErrorLectura for a member past the bound
    // (DANADO) or past the bound on its inflation (DEMASIADO_GRANDE),
    // encrypted or compressed by another method than stored or deflate.
    static std::optional<Miembro> abrir(Paquete& z, const std::string& nombre, std::uint64_t tope);
    Miembro(Miembro&& o) noexcept = default;
    Miembro& operator=(Miembro&&) = delete;

    // Reads up to `n` bytes into `destino`; 0 once the member has ended with
    // its declared size and a good CRC. Raises ErrorLectura when the data
    // run past the declared size or stop short of it, ErrorOrvela with the
    // zip reader's text for damaged data.
    std::size_t leer(char* destino, std::size_t n);

    std::uint64_t tamano() const { return c_.tamano(); }

private:
    explicit Miembro(zip::Contenido c) : c_(std::move(c)) {}
    zip::Contenido c_;
};

// Streams member `m` through tokenizer `a` to the end of the member. A large
// member is inflated on a second thread while `a` tokenizes what is ready
// (read in line when no thread can be had); whatever either side raises
// reaches the caller as it was raised, and the thread has ended when this
// returns or raises.
void recorrer(Miembro& m, xml::Tokenizador& a);

// The seam through which a large member gets the thread that inflates it:
// a thread running `f`, unless a test put another in its place (one that
// fails as the system does when no thread can be had, std::system_error).
// `cambiar_lanzador` returns the one it replaces.
using Lanzador = std::thread (*)(std::function<void()> f);
Lanzador cambiar_lanzador(Lanzador nuevo);

// Part `nombre` read whole and parsed, or none when the package has no
// member that holds it (see `Miembro::abrir`). Raises as `Miembro` and `xml::Tokenizador` do.
std::optional<xml::Elemento> _xml(Paquete& z, const std::string& nombre);

// Relationships record of part `parte` ("" for the package): (id, (type,
// target part name)) in the order the ids first occur; an absent `Id` is
// kept as none. Empty when the part has no relationships part.
using Relaciones = std::vector<std::pair<std::optional<std::string>, std::pair<std::string, std::string>>>;
Relaciones _rels(Paquete& z, const std::string& parte);

// A relationship target resolved against `carpeta`, the folder of its source.
std::string _resolver(std::string_view carpeta, std::string_view destino);

// The target of the last relationship of `r` whose type ends with `sufijo`.
std::optional<std::string> _destino(const Relaciones& r, std::string_view sufijo);

// Part name of the workbook part.
std::string _libro(Paquete& z);

// The sheet list: (name, sheet part) in workbook order, the name none for a
// sheet without one. Raises
// ErrorLectura when the workbook part is missing or lists no sheet.
using Hojas = std::vector<std::pair<std::optional<std::string>, std::string>>;
Hojas _hojas(Paquete& z);
// The same from the parsed workbook part and its relationships.
Hojas _hojas(const xml::Elemento& doc, const Relaciones& rels);

}  // namespace lector
