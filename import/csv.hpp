// Text files (CSV, TXT, TSV): the whole file decoded into one UTF-8 text,
// its separator found from the content, and its records split and pushed as
// rows of text cells (`_filas_csv`).
//
// Decoding: a UTF-16 byte-order mark gives UTF-16 in that byte order; else
// strict UTF-8 (one UTF-8 byte-order mark dropped); else Windows-1252; else
// Latin-1. The separator is one of ";", "," and TAB, chosen once from the
// first 8192 characters. Records follow the common spreadsheet dialect with
// lenient quoting; every field is stripped of white space at both ends.
// Private to the reader: lector.cpp and the tests include this header.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "import/fila.hpp"
#include "import/limites.hpp"
#include "import/separador.hpp"
#include "import/tipos.hpp"

namespace lector {

// The text-file source: decodes the whole file and pushes its records, every
// cell a text. Errors of opening or reading the file after the probe reach
// the caller as they are. With a budget, the file's bytes and its text are
// charged to it (see lector::Presupuesto in import/tipos.hpp).
void _filas_csv(const std::string& ruta, const Receptor& receptor, Presupuesto* presupuesto = nullptr);

// The bytes of a text file as one UTF-8 text. Raises ErrorLectura
// "Formato no reconocido. Usa un fichero de Excel (.xlsx) o CSV." for a
// UTF-16 file with an odd byte count or an unpaired surrogate; nothing else
// fails. With a budget that holds `bytes` already, the decoded text is
// charged before it is made (ErrorLectura when it does not fit beside the
// bytes) and the bytes are given back once it is made: the budget then holds
// the text alone.
std::string _decodificar(std::string bytes, Presupuesto* presupuesto = nullptr);

// Splits `texto` into records with the separator `sep` and pushes each to
// `receptor` as a row of its stripped fields (an empty line gives a row
// without cells). Raises ErrorLectura for a record of more than MAX_CAMPOS
// fields.
void _registros(std::string_view texto, char sep, const Receptor& receptor);

}  // namespace lector
