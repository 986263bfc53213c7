// Customers: search and listing, one customer whole, saving with its rules,
// and the bulk actions on a selection.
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

// One page of customers: {"total": n, "filas": [...]}. The arguments arrive
// as the request carried them and are converted here.
Json listar(const Json& filtro = nullptr, const Json& busqueda = "", const Json& orden = "nombre",
            bool desc = false, const Json& desde = 0, const Json& cuantos = 100);
// Every selected id, ascending, as a list of integers.
Json ids(const Json& filtro = nullptr, const Json& busqueda = "");
// The customer whole, or no value.
std::optional<Json> obtener(const Json& cid);

filtros::Where _where(const Json& filtro = nullptr, const Json& busqueda = "");
Json _publico(const Json& f);

// ---- Saving ----

// Creates or updates one customer from the request record; returns its id
// (the id as received on an update).
Json guardar(const Json& datos);
std::int64_t _etiqueta_id(const std::string& nombre);
bool _excluido(const Json& movil);

// ---- Bulk actions ----

// A selection of customer ids, in request order, duplicates kept.
using Ids = std::span<const std::int64_t>;

// Each bulk action works in batches of 500 ids inside one transaction and
// returns the number of rows its statements changed; ids of missing customers
// add nothing. A selection given as a JSON list is first converted whole by
// the integer conversion, so that a bad element fails before any write.
std::int64_t dar_baja(const Json& ids_, const Json& motivo = "");
std::int64_t dar_baja(Ids ids_, const Json& motivo = "");
void quitar_baja(const Json& cid);
std::int64_t borrar(const Json& ids_);
std::int64_t borrar(Ids ids_);
std::int64_t marcar_consentimiento(const Json& ids_, const Json& valor, const std::string& origen = "manual");
std::int64_t marcar_consentimiento(Ids ids_, const Json& valor, const std::string& origen = "manual");
std::int64_t etiquetar(const Json& ids_, const Json& nombre, bool quitar = false);
std::int64_t etiquetar(Ids ids_, const Json& nombre, bool quitar = false);

// The ids of a JSON selection list, each by the integer conversion; ErrorTipo
// when it is not a list, and the conversion's error for the first bad element.
std::vector<std::int64_t> _enteros(const Json& ids_);
// Consecutive batches of at most `n` ids: views into `ids_`, nothing copied.
std::vector<Ids> _tramos(Ids ids_, std::size_t n = 500);
// The same batches of a JSON selection list, as ids of their own.
std::vector<std::vector<std::int64_t>> _lotes(const Json& ids_, std::size_t n = 500);
std::string _marcas(std::size_t n);

}  // namespace clientes
