// Desktop integration: the native open and save dialogs, opening a folder in
// the file explorer, opening links with the user's default programs, the
// protection of a text for the current Windows user and the computer's name.
//
// On Windows the dialogs, the explorer and the data protection use the
// platform's own interfaces; elsewhere the dialogs return no path, opening a
// folder does nothing and there is no per-user protection. Links go to the
// default browser on every platform. Nothing here touches the database.
#pragma once

#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "common/errores.hpp"
#include "common/valores.hpp"

namespace sistema {

#ifdef _WIN32
inline constexpr bool ES_WINDOWS = true;
#else
inline constexpr bool ES_WINDOWS = false;
#endif

// A failure reported by the operating system.
class ErrorSistema : public ErrorOrvela {
public:
    using ErrorOrvela::ErrorOrvela;
};

// ---- File dialogs ----

// Dialog flags, with the platform's values.
inline constexpr unsigned long OFN_OVERWRITEPROMPT = 0x2;
inline constexpr unsigned long OFN_NOCHANGEDIR = 0x8;
inline constexpr unsigned long OFN_PATHMUSTEXIST = 0x800;
inline constexpr unsigned long OFN_FILEMUSTEXIST = 0x1000;
inline constexpr unsigned long OFN_EXPLORER = 0x80000;

// Filter lists in the platform's form: label, NUL, pattern, NUL for each
// entry, and one more NUL after the last.
namespace detalle {
// The literal's own terminator is the list's last NUL.
inline constexpr wchar_t FILTRO_HOJAS[] =
    L"Hojas de c\u00E1lculo (*.xlsx; *.csv)\0*.xlsx;*.csv;*.txt\0Todos los ficheros (*.*)\0*.*\0";
inline constexpr wchar_t FILTRO_COPIAS[] = L"Copias de seguridad (*.db)\0*.db\0Todos los ficheros (*.*)\0*.*\0";
}  // namespace detalle
inline constexpr std::wstring_view FILTRO_HOJAS{detalle::FILTRO_HOJAS, std::size(detalle::FILTRO_HOJAS)};
inline constexpr std::wstring_view FILTRO_COPIAS{detalle::FILTRO_COPIAS, std::size(detalle::FILTRO_COPIAS)};

// Dialog titles.
inline constexpr std::string_view TITULO_FICHERO = "Elige el fichero de clientes";
inline constexpr std::string_view TITULO_GUARDAR_COPIA = "Guardar la copia de seguridad";
inline constexpr std::string_view TITULO_ELEGIR_COPIA = "Elige la copia que quieres restaurar";

// What a dialog is asked to show.
struct Dialogo {
    bool guardar = false;        // the Save dialog; else the Open dialog
    std::wstring_view filtro;    // filter list
    std::string_view titulo;     // UTF-8
    std::string_view nombre;     // suggested file name, UTF-8 (may be empty)
    std::string_view extension;  // default extension without its dot (may be empty)
};

// Shows the Open dialog; returns the chosen full path (UTF-8), or no value
// when the user cancelled, the dialog failed or there is no desktop. Waits
// for as long as the dialog is open; one dialog at a time in the process.
// Never raises for a cancelled or failed dialog.
std::optional<std::string> elegir_fichero(std::wstring_view filtro = FILTRO_HOJAS,
                                          std::string_view titulo = TITULO_FICHERO);

// Shows the Save dialog with `nombre` suggested; as `elegir_fichero` otherwise.
std::optional<std::string> elegir_destino(std::string_view nombre, std::wstring_view filtro = FILTRO_COPIAS,
                                          std::string_view titulo = TITULO_GUARDAR_COPIA,
                                          std::string_view extension = "db");

// The dialog both operations go through. Never raises for a cancelled or
// failed dialog.
std::optional<std::string> _dialogo(const Dialogo& d);

// What shows a dialog in place of the platform's (tests); nullptr restores
// the platform's dialogs.
using MostrarDialogo = std::optional<std::string> (*)(const Dialogo&);
void _sustituir_dialogo(MostrarDialogo f);

// ---- The console ----

// Whether the console of standard output is one the user can see: on
// Windows, the process has a console window and it is visible (or the
// terminal window that hosts it is); a console without a window, or with a
// hidden one, as a launcher gives a program it starts hidden, is none.
// Elsewhere, whether standard output is a terminal. Raises nothing.
bool consola_a_la_vista();

// ---- Folders ----

// Shows the folder `ruta` (UTF-8) in the file explorer and returns without
// waiting for the window; does nothing for an empty path, a path that names
// no folder (a file is never opened) or a platform without the explorer.
// Raises ErrorSistema with the system's text when the shell refuses.
void abrir_explorador(const std::string& ruta);

// The folder that `abrir_explorador` would open, or no value.
std::optional<std::string> _carpeta_existente(const std::string& ruta);

// ---- Links ----

// What the platform's shell is asked to open.
enum class Abrir {
    Carpeta,  // a folder, in the file explorer
    Enlace,   // a web or mail link, with the default program
};

// What opens folders and links in place of the platform's shell (tests): it
// gets what passed the checks of `abrir_explorador` and `abrir_url`, on
// every platform. nullptr restores the platform's shell.
using AbrirConShell = void (*)(Abrir que, const std::string& destino);
void _sustituir_shell(AbrirConShell f);

// Opens `url` with the default browser (or mail program) when it is a web or
// mail link; anything else is ignored. Never fails and never waits for the
// program it starts.
void abrir_url(const Json& url);

// The text that `abrir_url` would open, or no value for a target it ignores.
std::optional<std::string> _enlace(const Json& url);

// ---- Protection of a text for the current user ----

// The empty text for an empty text, else "dpapi:" followed by the Base64 of
// the bytes the platform protected for the current Windows user. Raises
// ErrorSistema "No se ha podido cifrar la clave (DPAPI)." when the platform
// refuses, and always where there is no such protection.
std::string cifrar(std::string_view texto);

// The plain text of a protected text: "b64:" texts are decoded on every
// platform; "dpapi:" texts are unprotected, giving the empty text when that
// fails or when the platform has no such protection; any other text comes
// back unchanged. Raises ErrorValor for Base64 or UTF-8 that cannot be decoded.
std::string descifrar(std::string_view texto);

// Base64 (standard alphabet, "=" padding, no line breaks).
std::string _base64(std::string_view bytes);
// Decoding skips characters outside the alphabet; a remainder of the wrong
// length or padding raises ErrorValor.
std::string _de_base64(std::string_view texto);

// ---- Computer ----

// The environment's COMPUTERNAME, or "equipo" when it is unset or empty, cut
// to its first 60 characters. Raises nothing.
std::string nombre_equipo();

}  // namespace sistema
