// The interface's static files: a GET path mapped to a file inside the
// interface folder, answered whole with a content type chosen by the file's
// extension. Nothing outside the folder is ever served; no lock is taken, and
// files are read anew on every request.
#pragma once

#include <string>
#include <string_view>

#include "web/respuesta.hpp"

namespace server {

// The reply to a GET of an interface file (`ruta` already percent-decoded):
// 200 with the file's bytes and type, or 404 "No encontrado" as plain text for
// a path outside the folder, a folder, or nothing. Served from `carpeta`, the
// interface folder when not given. Raises std::filesystem::filesystem_error
// when a file that passed the path test cannot be read.
Respuesta _estatico(const std::string& ruta);
Respuesta _estatico(const std::string& ruta, const std::string& carpeta);

// The content type of a file by its extension (compared without regard to
// case), with "; charset=utf-8" for text types; application/octet-stream for
// an unknown extension.
std::string _tipo_de(std::string_view ruta);

}  // namespace server
