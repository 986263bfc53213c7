// The import of a workbook of 100,000 customers of 10 columns, each with two
// tags and a free field: into an empty database, the same file again as
// updates, and its analysis; beside them the reading of the file alone. The
// application of the table read, into an empty database and as updates, is
// measured side by side with its floor: bare loops that write the same rows
// with one reused statement each in one transaction. The peak resident
// size of one analysis, each in a process of its own, of that workbook, of
// a CSV of the same rows, and of both at a million rows; the cost to the
// next analysis of handing free memory back to the system.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "import/aplicar.hpp"
#include "import/importar.hpp"
#include "import/lector.hpp"
#include "storage/db.hpp"
#include "storage/rutas.hpp"
#include "bench/lado_a_lado.hpp"
#include "bench/libro.hpp"
#include "bench/memoria.hpp"

namespace {

constexpr int FILAS = 100000;

const char* const NOMBRES[] = {"María", "José", "Lucía", "Ángel", "Íñigo", "Begoña", "Raúl", "Sofía", "Martín", "Nerea"};
const char* const APELLIDOS[] = {"García Pérez", "Martínez", "López Núñez", "Sánchez", "Gómez Díaz", "Fernández"};
// POBLACIONES and PROVINCIAS are both read with i / 7, so their entries must stay paired by
// position.
const char* const POBLACIONES[] = {"Mérida", "Cádiz", "León", "Málaga", "Córdoba", "Ávila", "Logroño", "A Coruña"};
const char* const PROVINCIAS[] = {"Badajoz", "Cádiz", "León", "Málaga", "Córdoba", "Ávila", "La Rioja", "A Coruña"};

template <std::size_t N>
const char* elegir(const char* const (&tabla)[N], int i) {
    return tabla[static_cast<std::size_t>(i) % N];
}

// The order is that of the cells of fila(). libro() and BM_BucleDesnudo pick columns by position
// (2 the mobile, 5 the postcode, 7 the birth date), so moving a column means changing them too.
const std::vector<std::string> CABECERAS = {"Nombre", "Apellidos", "Móvil",        "Población", "Provincia",
                                            "C.P.",   "Etiquetas", "Fecha nacimiento", "Notas",     "Color"};

// The cells of data row `i`, as text.
std::vector<std::string> fila(int i) {
    char fecha[16];
    std::snprintf(fecha, sizeof fecha, "%02d/%02d/19%02d", 1 + i % 28, 1 + i % 12, 40 + i % 60);
    // Mobiles run from 610000000 to 610099999 without repeats, so an import into an empty base
    // creates one customer per row. Row 0 is born on 01/01/1940 and has the tags vip and zona 0.
    return {elegir(NOMBRES, i),
            elegir(APELLIDOS, i / 3),
            "6" + std::to_string(10000000 + i),
            elegir(POBLACIONES, i / 7),
            elegir(PROVINCIAS, i / 7),
            std::to_string(10000 + i % 40000),
            std::string("vip, zona ") + std::to_string(i % 5),
            fecha,
            i % 10 == 0 ? "Llamar por la tarde" : "",
            i % 3 == 0 ? "rojo" : "azul"};
}

std::string g_raiz;

std::string carpeta_nueva(const char* nombre) {
    // The counter makes each path new within a run (fichero1, datos2 and so on), so a folder never
    // holds what an earlier call left.
    static int n = 0;
    const std::string c = g_raiz + "/" + nombre + std::to_string(++n);
    std::filesystem::create_directories(c);
    return c;
}

// Days from 1899-12-30, the serial number of a date in a workbook.
long serial(int anio, int mes, int dia) {
    // January and February count as months of the year before, which puts the leap day at the end
    // of the counted year. The month lengths before it are then the same in every year.
    const int a = anio - (mes <= 2 ? 1 : 0);
    const int era = a / 400;
    const int ae = a - era * 400;
    // The fraction gives the days before the month, counted from March: April is month 1 and gives
    // 155 / 5 = 31.
    const int dd = (153 * (mes + (mes > 2 ? -3 : 9)) + 2) / 5 + dia - 1;
    const int de = ae * 365 + ae / 4 - ae / 100 + dd;
    // A 400-year era has 146,097 days. The last two numbers move day zero first to 1970-01-01 and
    // then to 1899-12-30. For 1940-01-01, era is 4 and de is 124122, so the result is 14611.
    return static_cast<long>(era) * 146097 + de - 719468 + 25569;
}

// The test file of `filas` rows as a workbook written as a spreadsheet
// program writes one: texts as shared strings, the mobile and the postcode
// as numbers, the birth date as a number with a date style. The sheet is
// deflated as it is made.
std::string libro(int filas = FILAS) {
    const std::string& NS = bench::NS_HOJA;
    std::vector<std::string> textos;
    std::map<std::string, int> indice;
    auto celda = [&](std::string& hoja, int f, std::size_t c, const std::string& s) {
        if (s.empty()) return;
        const auto [it, nuevo] = indice.emplace(s, static_cast<int>(textos.size()));
        if (nuevo) textos.push_back(s);
        hoja += "<c r=\"" + std::string(1, static_cast<char>('A' + c)) + std::to_string(f) + "\" t=\"s\"><v>" +
                std::to_string(it->second) + "</v></c>";
    };
    auto numero = [&](std::string& hoja, int f, std::size_t c, long n, bool fecha) {
        hoja += "<c r=\"" + std::string(1, static_cast<char>('A' + c)) + std::to_string(f) + "\"" +
                (fecha ? " s=\"1\"" : "") + "><v>" + std::to_string(n) + "</v></c>";
    };
    std::string cabeza = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"") + NS +
                         "\"><sheetData><row r=\"1\">";
    for (std::size_t c = 0; c < CABECERAS.size(); ++c) celda(cabeza, 1, c, CABECERAS[c]);
    cabeza += "</row>";
    auto hoja = bench::hoja_desinflada(
        cabeza,
        [&](std::uint64_t k) {
            const int i = static_cast<int>(k);
            const int f = i + 2;
            const auto v = fila(i);
            std::string x = "<row r=\"" + std::to_string(f) + "\">";
            for (std::size_t c = 0; c < v.size(); ++c) {
                if (c == 2 || c == 5) {
                    numero(x, f, c, std::stol(v[c]), false);
                } else if (c == 7) {
                    numero(x, f, c,
                           serial(std::stoi(v[c].substr(6)), std::stoi(v[c].substr(3, 2)), std::stoi(v[c].substr(0, 2))),
                           true);
                } else {
                    celda(x, f, c, v[c]);
                }
            }
            return x + "</row>";
        },
        static_cast<std::uint64_t>(filas), "</sheetData></worksheet>");
    std::string sst = std::string("<sst xmlns=\"") + NS + "\">";
    for (const std::string& t : textos) sst += "<si><t>" + t + "</t></si>";
    sst += "</sst>";
    return bench::libro_de_una_hoja(std::move(hoja), sst);
}

// The same rows as a CSV file in UTF-8, separated by semicolons.
std::string csv(int filas) {
    std::string r;
    for (std::size_t c = 0; c < CABECERAS.size(); ++c) r += (c > 0 ? ";" : "") + CABECERAS[c];
    r += "\r\n";
    for (int i = 0; i < filas; ++i) {
        const auto v = fila(i);
        for (std::size_t c = 0; c < v.size(); ++c) r += (c > 0 ? ";" : "") + v[c];
        r += "\r\n";
    }
    return r;
}

void escribir(const std::string& ruta, const std::string& datos) {
    std::FILE* out = std::fopen(ruta.c_str(), "wb");
    std::fwrite(datos.data(), 1, datos.size(), out);
    std::fclose(out);
}

const std::string& fichero() {
    static const std::string ruta = [] {
        const std::string r = carpeta_nueva("fichero") + "/clientes.xlsx";
        escribir(r, libro());
        return r;
    }();
    return ruta;
}

// The files of the analyses measured for their peak: a workbook and a CSV
// of 100,000 and of a million rows.
const std::string& fichero_de(int caso) {
    static std::map<int, std::string> hechos;
    auto& r = hechos[caso];
    if (r.empty()) {
        const bool es_libro = caso % 2 == 0;
        const int filas = caso < 2 ? FILAS : 1'000'000;
        if (es_libro && filas == FILAS) {
            r = fichero();
        } else {
            r = carpeta_nueva("grande") + (es_libro ? "/clientes.xlsx" : "/clientes.csv");
            escribir(r, es_libro ? libro(filas) : csv(filas));
        }
    }
    return r;
}

const Json& mapeo() {
    static const Json m = [] {
        Json r = Json::array();
        for (const auto& k : importar::proponer_mapeo(CABECERAS)) r.push_back(k);
        return r;
    }();
    return m;
}

void base_vacia() {
    // The open connection belongs to the old folder, so it is closed before the folder changes.
    // Opening the new one here leaves the tables created before the caller starts its clock.
    db::cerrar();
    rutas::usar_datos(carpeta_nueva("datos"));
    db::conexion();
}


// The peak resident memory of one import of `ruta` into an empty database,
// measured in a fresh process of its own so that nothing else of the run
// (the making of the file) counts: this program with `--rss-aplicar`.
double rss_de_una_importacion(const std::string& ruta) {
    // The link leads to the running program itself, whatever directory it was started from. The
    // quotes in the command keep paths with spaces in one piece.
    const std::string yo = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string orden = "'" + yo + "' --rss-aplicar '" + ruta + "' '" + carpeta_nueva("rss") + "'";
    std::FILE* p = ::popen(orden.c_str(), "r");
    if (p == nullptr) return -1;
    double mb = -1;
    // The child prints a single number. The result is -1 if the child cannot be started, prints no
    // number, or reports that it did not create all the rows.
    if (std::fscanf(p, "%lf", &mb) != 1) mb = -1;
    ::pclose(p);
    return mb;
}

// The minor page faults of this process so far.
long fallos() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

void BM_Leer(benchmark::State& s) {
    const std::string& ruta = fichero();
    long faltas = 0;
    for (auto _ : s) {
        const long antes = fallos();
        const auto t = lector::leer(ruta);
        benchmark::DoNotOptimize(t.total);
        faltas += fallos() - antes;
    }
    s.counters["fallos_de_pagina"] = static_cast<double>(faltas) / static_cast<double>(s.iterations());
}

// In a process of its own (`--pico-analisis <file> <data folder>`): one
// analysis of the file into an empty database, and its peak resident size,
// time and minor page faults.
int pico_de_un_analisis(const char* ruta, const char* datos) {
    rutas::usar_datos(datos);
    db::conexion();
    const double antes = pico_imagen_mib();
    const long faltas = fallos();
    const auto t0 = std::chrono::steady_clock::now();
    const Json r = importar::analizar(ruta, std::nullopt, mapeo());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.1f %.1f %.0f %ld %lld\n", pico_imagen_mib(), antes, ms, fallos() - faltas,
                static_cast<long long>(r["leidas"].get<std::int64_t>()));
    db::cerrar();
    return 0;
}

// The peak of one analysis of a workbook (even cases) or a CSV (odd cases)
// of 100,000 (cases 0 and 1) or a million rows (2 and 3), each in a fresh
// process, against an empty database.
void BM_PicoDelAnalisis(benchmark::State& s) {
    const std::string& ruta = fichero_de(static_cast<int>(s.range(0)));
    const std::string yo = std::filesystem::read_symlink("/proc/self/exe").string();
    double pico = -1, inicio = -1, ms = -1, faltas = -1, leidas = -1;
    for (auto _ : s) {
        const std::string orden = "'" + yo + "' --pico-analisis '" + ruta + "' '" + carpeta_nueva("pico") + "'";
        std::FILE* p = ::popen(orden.c_str(), "r");
        if (p == nullptr || std::fscanf(p, "%lf %lf %lf %lf %lf", &pico, &inicio, &ms, &faltas, &leidas) != 5) {
            s.SkipWithError("el análisis no dio sus cifras");
        }
        if (p != nullptr) ::pclose(p);
    }
    s.counters["pico_MiB"] = pico;
    s.counters["al_empezar_MiB"] = inicio;
    s.counters["analisis_ms"] = ms;
    s.counters["fallos_de_pagina"] = faltas;
    s.counters["leidas"] = leidas;
}

void BM_Analizar(benchmark::State& s) {
    const std::string& ruta = fichero();
    base_vacia();
    importar::aplicar(ruta, std::nullopt, mapeo());  // every mobile known: the longest analysis
    // Beside the time of the analysis, a read of the same file alone just
    // before it, and what the analysis adds to that read.
    double lectura = 0, analisis = 0;
    // The read is timed by hand with the benchmark's clock paused. If three iterations add up to
    // 900 ms of reading and 1,500 ms of analysis, the counters give 300 and 200 ms.
    for (auto _ : s) {
        s.PauseTiming();
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(lector::leer(ruta).total);
        lectura += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        s.ResumeTiming();
        const auto t1 = std::chrono::steady_clock::now();
        const Json r = importar::analizar(ruta, std::nullopt, mapeo());
        analisis += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
        if (r["duplicados"] != FILAS) s.SkipWithError("análisis inesperado");
    }
    const auto n = static_cast<double>(s.iterations());
    s.counters["lectura_ms"] = lectura / n;
    s.counters["sobre_lectura_ms"] = (analisis - lectura) / n;
}

void BM_AplicarEnBaseVacia(benchmark::State& s) {
    const std::string& ruta = fichero();
    for (auto _ : s) {
        s.PauseTiming();
        // Each iteration needs its own empty base: a second import into the same one would find
        // the mobiles already there and not create FILAS customers.
        base_vacia();
        s.ResumeTiming();
        const Json r = importar::aplicar(ruta, std::nullopt, mapeo());
        if (r["creadas"] != FILAS) s.SkipWithError("importación inesperada");
    }
    // Measured after the loop in a separate process, so it adds nothing to the time.
    s.counters["rss_pico_MB"] = rss_de_una_importacion(ruta);
}

void BM_AplicarActualizando(benchmark::State& s) {
    const std::string& ruta = fichero();
    base_vacia();
    // This first import puts the customers in place, so each timed one finds all of them and
    // updates FILAS rows. The same base therefore serves every iteration.
    importar::aplicar(ruta, std::nullopt, mapeo());
    for (auto _ : s) {
        const Json r = importar::aplicar(ruta, std::nullopt, mapeo(), "actualizar");
        if (r["actualizadas"] != FILAS) s.SkipWithError("actualización inesperada");
    }
}

// An analysis after the allocator's free memory was handed back to the
// system (as the engine did after every import request), beside the same
// analysis right after another: what handing memory back costs the next
// request.
void BM_AnalizarTrasDevolverJuntoAlSuelo(benchmark::State& s) {
    const std::string& ruta = fichero();
    base_vacia();
    const auto analizar = [&] {
        const Json r = importar::analizar(ruta, std::nullopt, mapeo());
        if (r["leidas"] != FILAS) s.SkipWithError("análisis inesperado");
    };
    analizar();
    bench::lado_a_lado(
        s, [] { malloc_trim(0); }, analizar, bench::nada, analizar, "ms");
}

// ---- The application beside a bare loop of the same writes ----

// The rows of the file as texts, as the bare loops bind them.
const std::vector<std::vector<std::string>>& filas_texto() {
    static const std::vector<std::vector<std::string>> filas = [] {
        std::vector<std::vector<std::string>> r;
        r.reserve(FILAS);
        for (int i = 0; i < FILAS; ++i) r.push_back(fila(i));
        return r;
    }();
    return filas;
}

// The table of the file, read once.
const lector::Tabla& tabla() {
    static const lector::Tabla t = lector::leer(fichero());
    return t;
}

const std::vector<std::string>& mapeo_validado() {
    static const std::vector<std::string> m = importar::proponer_mapeo(CABECERAS);
    return m;
}

sqlite3_stmt* preparada(sqlite3* h, const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) != SQLITE_OK) std::fprintf(stderr, "%s\n", sqlite3_errmsg(h));
    return st;
}

void paso(sqlite3_stmt* st) {
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) std::fprintf(stderr, "%s\n", sqlite3_errmsg(sqlite3_db_handle(st)));
    sqlite3_reset(st);
}

void texto(sqlite3_stmt* st, int i, const std::string& t) {
    sqlite3_bind_text(st, i, t.c_str(), static_cast<int>(t.size()), SQLITE_STATIC);
}

// The rows of `sql`, a text and an integer each, as a lookup from the text.
template <class Mapa>
void por_nombre(sqlite3* h, const char* sql, Mapa& r) {
    sqlite3_stmt* st = preparada(h, sql);
    while (sqlite3_step(st) == SQLITE_ROW) {
        r[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int64(st, 1);
    }
    sqlite3_finalize(st);
}

// A connection on the database file `bd` as the engine sets one up, inside
// BEGIN IMMEDIATE; `cerrar_bucle` commits and closes it.
sqlite3* abrir_bucle(const std::string& bd) {
    sqlite3* h = nullptr;
    sqlite3_open(bd.c_str(), &h);
    sqlite3_exec(h, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; BEGIN IMMEDIATE",
                 nullptr, nullptr, nullptr);
    return h;
}

void cerrar_bucle(sqlite3* h) {
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(h);
}

// The tags of the file by name, created when missing.
std::map<std::string, sqlite3_int64> etiquetas_del_bucle(sqlite3* h) {
    std::map<std::string, sqlite3_int64> etiquetas;
    por_nombre(h, "SELECT nombre, id FROM etiquetas", etiquetas);
    sqlite3_stmt* etiqueta = preparada(h, "INSERT INTO etiquetas(nombre) VALUES(?)");
    for (int z = 0; z < 5; ++z) {
        for (const std::string& n : {std::string("vip"), "zona " + std::to_string(z)}) {
            if (etiquetas.count(n)) continue;
            texto(etiqueta, 1, n);
            paso(etiqueta);
            etiquetas[n] = sqlite3_last_insert_rowid(h);
        }
    }
    sqlite3_finalize(etiqueta);
    return etiquetas;
}

// The two links of a row.
void enlazar_bucle(sqlite3_stmt* enlace, sqlite3_int64 id, const std::vector<std::string>& f,
                   std::map<std::string, sqlite3_int64>& etiquetas) {
    for (const std::string& n : {std::string("vip"), f[6].substr(5)}) {
        sqlite3_bind_int64(enlace, 1, id);
        sqlite3_bind_int64(enlace, 2, etiquetas[n]);
        paso(enlace);
    }
}

std::string fecha_de(const std::vector<std::string>& f) {
    return f[7].substr(6, 4) + "-" + f[7].substr(3, 2) + "-" + f[7].substr(0, 2);
}

std::string extra_de(const std::vector<std::string>& f) { return "{\"Color\": \"" + f[9] + "\"}"; }

// The rows and their links inserted into the empty database `bd` with one
// prepared statement each, reused for every row, in one transaction, from
// values already in memory.
void insertar_bucle(const std::string& bd) {
    sqlite3* h = abrir_bucle(bd);
    auto etiquetas = etiquetas_del_bucle(h);
    sqlite3_stmt* ins = preparada(h,
                                  "INSERT INTO clientes(nombre, apellidos, poblacion, provincia, cp, fecha_nacimiento, "
                                  "notas, movil, movil_valido, movil_original, extra, alta, modificado) "
                                  "VALUES(?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?)");
    sqlite3_stmt* enlace =
        preparada(h, "INSERT OR IGNORE INTO cliente_etiquetas(cliente_id, etiqueta_id) VALUES(?, ?)");
    const std::string ahora = db::ahora();
    for (const auto& f : filas_texto()) {
        const std::string movil = "34" + f[2];
        const std::string extra = extra_de(f);
        const std::string fecha = fecha_de(f);
        const std::string* textos[] = {&f[0], &f[1], &f[3], &f[4], &f[5], &fecha, &f[8], &movil, &f[2], &extra, &ahora, &ahora};
        for (int k = 0; k < 12; ++k) texto(ins, k + 1, *textos[k]);
        paso(ins);
        enlazar_bucle(enlace, sqlite3_last_insert_rowid(h), f, etiquetas);
    }
    sqlite3_finalize(ins);
    sqlite3_finalize(enlace);
    cerrar_bucle(h);
}

// The same rows as updates of the customers of `bd` found by their mobiles:
// the stored free fields and consent read, the columns of the non-empty
// cells, the free fields and the time stamp written, the links inserted.
void actualizar_bucle(const std::string& bd) {
    sqlite3* h = abrir_bucle(bd);
    auto etiquetas = etiquetas_del_bucle(h);
    std::unordered_map<std::string, sqlite3_int64> ids;
    por_nombre(h, "SELECT movil, id FROM clientes WHERE movil_valido=1", ids);
    sqlite3_stmt* leer = preparada(h, "SELECT extra, consentimiento FROM clientes WHERE id=?");
    sqlite3_stmt* con_notas = preparada(h,
                                        "UPDATE clientes SET nombre=?, apellidos=?, poblacion=?, provincia=?, cp=?, "
                                        "fecha_nacimiento=?, notas=?, extra=?, modificado=? WHERE id=?");
    sqlite3_stmt* sin_notas = preparada(h,
                                        "UPDATE clientes SET nombre=?, apellidos=?, poblacion=?, provincia=?, cp=?, "
                                        "fecha_nacimiento=?, extra=?, modificado=? WHERE id=?");
    sqlite3_stmt* enlace =
        preparada(h, "INSERT OR IGNORE INTO cliente_etiquetas(cliente_id, etiqueta_id) VALUES(?, ?)");
    const std::string ahora = db::ahora();
    std::size_t leido = 0;
    for (const auto& f : filas_texto()) {
        const sqlite3_int64 id = ids.at("34" + f[2]);
        sqlite3_bind_int64(leer, 1, id);
        if (sqlite3_step(leer) == SQLITE_ROW) {
            leido += static_cast<std::size_t>(sqlite3_column_bytes(leer, 0) + sqlite3_column_bytes(leer, 1));
        }
        sqlite3_reset(leer);
        const std::string extra = extra_de(f);
        const std::string fecha = fecha_de(f);
        std::vector<const std::string*> textos = {&f[0], &f[1], &f[3], &f[4], &f[5], &fecha};
        if (!f[8].empty()) textos.push_back(&f[8]);
        textos.push_back(&extra);
        textos.push_back(&ahora);
        sqlite3_stmt* upd = f[8].empty() ? sin_notas : con_notas;
        for (std::size_t k = 0; k < textos.size(); ++k) texto(upd, static_cast<int>(k + 1), *textos[k]);
        sqlite3_bind_int64(upd, static_cast<int>(textos.size() + 1), id);
        paso(upd);
        enlazar_bucle(enlace, id, f, etiquetas);
    }
    benchmark::DoNotOptimize(leido);
    for (sqlite3_stmt* st : {leer, con_notas, sin_notas, enlace}) sqlite3_finalize(st);
    cerrar_bucle(h);
}

// The application of the table read into an empty database, beside the
// bare loop of inserts into another empty one.
void BM_AplicarJuntoAlSuelo(benchmark::State& s) {
    const lector::Tabla& t = tabla();
    filas_texto();
    std::string bd_suelo;
    bench::lado_a_lado(
        s, [] { base_vacia(); },
        [&] {
            const Json r = importar::_aplicar(t, fichero(), mapeo_validado(), "actualizar");
            if (r["creadas"] != FILAS) s.SkipWithError("importación inesperada");
        },
        [&] {
            base_vacia();
            bd_suelo = rutas::BD();
            db::cerrar();
        },
        [&] { insertar_bucle(bd_suelo); }, "ms");
}

// The application of the same table again, every row an update, beside the
// bare loop of the same updates on a database of its own that holds the
// same customers.
void BM_ActualizarJuntoAlSuelo(benchmark::State& s) {
    const lector::Tabla& t = tabla();
    filas_texto();
    base_vacia();
    const std::string bd_motor = rutas::BD();
    importar::_aplicar(t, fichero(), mapeo_validado(), "actualizar");
    base_vacia();
    const std::string bd_suelo = rutas::BD();
    importar::_aplicar(t, fichero(), mapeo_validado(), "actualizar");
    db::cerrar();
    const std::string carpeta_motor = std::filesystem::path(bd_motor).parent_path().string();
    bench::lado_a_lado(
        s,
        [&] {
            db::cerrar();
            rutas::usar_datos(carpeta_motor);
            db::conexion();
        },
        [&] {
            const Json r = importar::_aplicar(t, fichero(), mapeo_validado(), "actualizar");
            if (r["actualizadas"] != FILAS) s.SkipWithError("actualización inesperada");
        },
        [] { db::cerrar(); }, [&] { actualizar_bucle(bd_suelo); }, "ms");
}

}  // namespace

BENCHMARK(BM_Leer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PicoDelAnalisis)->ArgName("caso")->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Analizar)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AnalizarTrasDevolverJuntoAlSuelo)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_AplicarEnBaseVacia)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AplicarActualizando)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AplicarJuntoAlSuelo)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_ActualizarJuntoAlSuelo)->Unit(benchmark::kMillisecond)->Iterations(7);

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--pico-analisis") return pico_de_un_analisis(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "--rss-aplicar") {
        rutas::usar_datos(argv[3]);
        const Json r = importar::aplicar(argv[2], std::nullopt, mapeo());
        std::printf("%.1f\n", r["creadas"] == FILAS ? pico_proceso_mb() : -1.0);
        db::cerrar();
        return 0;
    }
    char plantilla[] = "/tmp/orvela-banco-importar-XXXXXX";
    if (::mkdtemp(plantilla) == nullptr) return 2;
    g_raiz = plantilla;
    rutas::usar_datos(g_raiz + "/inicio");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    db::cerrar();
    std::error_code e;
    std::filesystem::remove_all(g_raiz, e);
    return 0;
}
