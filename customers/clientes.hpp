// Customers: search and listing, one customer whole, saving with its rules,
// and the bulk actions on a selection.
//
// Every operation raises db::ErrorBD when the database fails, and
// ErrorValor with a message for the user when the request cannot be done;
// a value of the wrong shape where the interface always sends the right one
// raises ErrorTipo or ErrorOrvela. The reads run outside any transaction;
// each write runs as one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/valores.hpp"
#include "customers/filtros.hpp"

namespace clientes {

extern const std::vector<std::string> CAMPOS_TEXTO;
extern const std::vector<std::string> CONSENTIMIENTOS;
extern const std::string MOTIVO_EXCLUSION;
// Sort key to its ORDER BY template ("{d}" becomes ASC or DESC).
extern const std::vector<std::pair<std::string, std::string>> ORDENES;
extern const std::string ETIQUETAS_SQL;

// ---- Search and listing ----

// One page of customers: {"total": n, "filas": [...]}, selected by the
// filter document and the search text, sorted by `orden` (a key of ORDENES),
// from `desde` on, at most `cuantos` (1 to 1,000) rows. The arguments arrive
// as the request carried them and are converted here. ErrorValor for a
// filter that does not hold and for a search text longer than the database
// can compare.
Json listar(const Json& filtro = nullptr, const Json& busqueda = "", const Json& orden = "nombre",
            bool desc = false, const Json& desde = 0, const Json& cuantos = 100);
// The same page as the JSON text of that record, the bytes that
// valores::escribir gives for it, written from the rows as they are read.
std::string listar_json(const Json& filtro = nullptr, const Json& busqueda = "", const Json& orden = "nombre",
                        bool desc = false, const Json& desde = 0, const Json& cuantos = 100);
// Every selected id, ascending, as a list of integers. Raises as `listar`.
Json ids(const Json& filtro = nullptr, const Json& busqueda = "");
// The customer whole, with its tags and groups, or no value.
std::optional<Json> obtener(const Json& cid);

// The WHERE fragment of a filter document and a search text. Raises as `listar`.
filtros::Where _where(const Json& filtro = nullptr, const Json& busqueda = "");
// A database row as the interface's record: tags as a sorted list, free fields as an object.
Json _publico(const Json& f);

// ---- Saving ----

// Creates or updates one customer from the request record; returns its id
// (the id as received on an update). One transaction. ErrorValor for a
// customer that no longer exists, a bad birth date or consent, a mobile
// that another customer has, and a record without name and mobile.
Json guardar(const Json& datos);
// The id of the tag of that name (compared without regard to case), created when missing.
std::int64_t _etiqueta_id(const std::string& nombre);
// Whether the mobile is on the opt-out list (no mobile is not).
bool _excluido(const Json& movil);

// ---- Bulk actions ----
//
// Each takes a list of customer ids, works through it in batches of 500 as
// one transaction and returns the number of customers it changed; ErrorTipo
// for a selection that is not a list.

// A selection of customer ids, in request order, duplicates kept. A
// selection given as a JSON list is first converted whole by the integer
// conversion, so that a bad element fails before any write; ids of missing
// customers add nothing.
using Ids = std::span<const std::int64_t>;

// Unsubscribes the customers not yet unsubscribed and puts their valid mobiles on the opt-out list.
std::int64_t dar_baja(const Json& ids_, const Json& motivo = "");
std::int64_t dar_baja(Ids ids_, const Json& motivo = "");
// Makes one customer active again and takes its mobile off the opt-out
// list. ErrorValor for a customer that no longer exists.
void quitar_baja(const Json& cid);
// Deletes the customers with their tags and memberships.
std::int64_t borrar(const Json& ids_);
std::int64_t borrar(Ids ids_);
// Sets the consent ("si", "no" or "desconocido") with its date and origin. ErrorValor for another value.
std::int64_t marcar_consentimiento(const Json& ids_, const Json& valor, const std::string& origen = "manual");
std::int64_t marcar_consentimiento(Ids ids_, const Json& valor, const std::string& origen = "manual");
// Adds the tag (created when missing) or, with `quitar`, removes it; a tag
// that does not exist removes nothing. ErrorValor for an empty name.
std::int64_t etiquetar(const Json& ids_, const Json& nombre, bool quitar = false);
std::int64_t etiquetar(Ids ids_, const Json& nombre, bool quitar = false);

// The ids of a JSON selection list, each by the integer conversion; ErrorTipo
// when it is not a list, and the conversion's error for the first bad element.
std::vector<std::int64_t> _enteros(const Json& ids_);
// Consecutive batches of at most `n` ids: views into `ids_`, nothing copied.
std::vector<Ids> _tramos(Ids ids_, std::size_t n = 500);
// The same batches of a JSON selection list, as ids of their own.
std::vector<std::vector<std::int64_t>> _lotes(const Json& ids_, std::size_t n = 500);
// `n` placeholders separated by commas.
std::string _marcas(std::size_t n);

}  // namespace clientes
