// Backups: the free name, the copy, the listing and the pruning.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "apoyo/apoyo.hpp"
#include "common/errores.hpp"
#include "common/ficheros.hpp"
#include "storage/copias.hpp"
#include "storage/db.hpp"
#include "storage/rutas.hpp"

namespace fs = std::filesystem;

namespace {

using apoyo::insertar;
using apoyo::nombres_en;

// Sets the modification time of `ruta` to `t` seconds and `ns` nanoseconds
// (a multiple of 100, the finest step of Windows).
void poner_fecha(const std::string& ruta, std::time_t t, long ns = 0) {
#ifdef _WIN32
    // 100-nanosecond steps since 1601-01-01.
    const unsigned long long pasos =
        (static_cast<unsigned long long>(t) + 11644473600ULL) * 10000000ULL + static_cast<unsigned long long>(ns / 100);
    const FILETIME ft{static_cast<DWORD>(pasos & 0xFFFFFFFFu), static_cast<DWORD>(pasos >> 32)};
    const HANDLE h = ::CreateFileW(ficheros::camino(ruta).c_str(), FILE_WRITE_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << ruta;
    EXPECT_TRUE(::SetFileTime(h, nullptr, &ft, &ft)) << ruta;
    ::CloseHandle(h);
#else
    const timespec ts[2] = {{t, ns}, {t, ns}};
    ASSERT_EQ(::utimensat(AT_FDCWD, ruta.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << ruta;
#endif
}

// A local date and time as the clock's seconds.
std::time_t local(int anyo, int mes, int dia, int h, int m, int s) {
    std::tm tm{};
    tm.tm_year = anyo - 1900;
    tm.tm_mon = mes - 1;
    tm.tm_mday = dia;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::vector<std::string> nombres_listados() {
    std::vector<std::string> r;
    for (const auto& e : copias::listar()) r.push_back(e["nombre"].get<std::string>());
    return r;
}

// Whether `nombre` is a generated backup name without counter: orvela-YYYYMMDD-HHMMSS.db.
bool es_nombre_fechado(const std::string& nombre) {
    const std::string forma = "orvela-99999999-999999.db";  // 9: any digit
    if (nombre.size() != forma.size()) return false;
    for (std::size_t i = 0; i < forma.size(); ++i) {
        if (forma[i] == '9' ? !std::isdigit(static_cast<unsigned char>(nombre[i])) : nombre[i] != forma[i]) return false;
    }
    return true;
}

// The name part shared by a backup name and its counters: "orvela-YYYYMMDD-HHMMSS".
std::string base_de(const std::string& ruta) { return fs::path(ruta).filename().string().substr(0, 22); }

// Bytes 18 and 19 of the header: 1 for the rollback journal, 2 for WAL.
std::pair<int, int> version_de_formato(const std::string& ruta) {
    const std::string cabecera = apoyo::leer(ruta).substr(0, 20);
    return {static_cast<unsigned char>(cabecera[18]), static_cast<unsigned char>(cabecera[19])};
}

}  // namespace

TEST(NombreLibre, ElNombreYSuContador) {
    for (int intento = 0; intento < 5; ++intento) {
        const std::string carpeta = apoyo::nueva_carpeta("libre");
        const std::string a = copias::_nombre_libre(carpeta);
        ASSERT_EQ(fs::path(a).parent_path().string(), carpeta);
        ASSERT_TRUE(es_nombre_fechado(fs::path(a).filename().string())) << a;
        // The name is reserved at once: an empty private file.
        EXPECT_TRUE(fs::is_regular_file(a));
        EXPECT_EQ(fs::file_size(a), 0u);
        EXPECT_PERMISOS(a, 0600);
        // A folder of the next name is in the way too.
        const std::string base = carpeta + apoyo::SEP + base_de(a);
        fs::create_directory(base + "-2.db");
        const std::string b = copias::_nombre_libre(carpeta);
        const std::string c = copias::_nombre_libre(carpeta);
        if (base_de(b) != base_de(a) || base_de(c) != base_de(a)) continue;  // the clock moved on: again
        EXPECT_EQ(b, base + "-3.db");
        EXPECT_EQ(c, base + "-4.db");
        return;
    }
    FAIL() << "el reloj no se ha quedado quieto ni un segundo";
}

TEST(NombreLibre, VariosHilosAlMismoTiempoNuncaCompartenNombre) {
    const std::string carpeta = apoyo::nueva_carpeta("hilos");
    std::vector<std::vector<std::string>> por_hilo(8);
    std::vector<apoyo::Hilo> hilos;
    for (auto& mios : por_hilo) {
        hilos.emplace_back([&carpeta, &mios] {
            for (int i = 0; i < 10; ++i) mios.push_back(copias::_nombre_libre(carpeta));
        });
    }
    for (auto& t : hilos) t.unir();
    std::set<std::string> todos;
    for (const auto& mios : por_hilo) todos.insert(mios.begin(), mios.end());
    EXPECT_EQ(todos.size(), 80u);
    EXPECT_EQ(apoyo::ficheros(carpeta).size(), 80u);
}

using Crear = BaseLimpia;

TEST_F(Crear, SinDestinoEscribeUnaCopiaCompletaQueSeSostieneSola) {
    insertar("Ana");
    db::guardar_ajuste("tema", Json("oscuro"));
    // A missing backup folder lists as empty, and the backup creates it.
    fs::remove_all(rutas::COPIAS());
    EXPECT_EQ(copias::listar(), Json::array());

    const std::string ruta = copias::crear();
    EXPECT_EQ(fs::path(ruta).parent_path().string(), rutas::COPIAS());
    EXPECT_EQ(nombres_en(ruta), std::set<std::string>{"Ana"});
    EXPECT_PERMISOS(ruta, 0600);
    {
        db::Conexion c(ruta, db::Apertura::Lectura);
        EXPECT_EQ(c.fila("PRAGMA user_version")->begin()->get<int>(), 1);
        EXPECT_EQ((*c.fila("SELECT valor FROM ajustes WHERE clave='tema'"))["valor"], "\"oscuro\"");
        EXPECT_EQ((*c.fila("PRAGMA journal_mode"))["journal_mode"], "delete");
    }
    // Rollback journal in the header: the check opens it read-only and leaves nothing beside it.
    EXPECT_EQ(version_de_formato(ruta), std::make_pair(1, 1));
    copias::_comprobar(ruta);
    EXPECT_EQ(apoyo::ficheros(rutas::COPIAS()), std::set<std::string>{fs::path(ruta).filename().string()});
    // The live database keeps its WAL mode.
    EXPECT_EQ((*db::fila("PRAGMA journal_mode"))["journal_mode"], "wal");

    const Json lista = copias::listar();
    ASSERT_EQ(lista.size(), 1u);
    EXPECT_EQ(lista[0]["ruta"], ruta);
    EXPECT_EQ(lista[0]["tamano"], static_cast<std::int64_t>(fs::file_size(ruta)));
}

TEST_F(Crear, LosDestinos) {
    insertar("Ana");
    const std::string fuera = apoyo::nueva_carpeta("fuera");

    // An exact path, whatever the case of ".db": that very file, its folders created.
    const std::string exacta = fuera + apoyo::SEP + "nueva/semana.DB";
    EXPECT_EQ(copias::crear(Json(exacta)), exacta);
    EXPECT_EQ(nombres_en(exacta), std::set<std::string>{"Ana"});
    EXPECT_PERMISOS(exacta, 0600);

    // An existing database there is replaced whole.
    insertar("Berta");
    EXPECT_EQ(copias::crear(Json(exacta)), exacta);
    EXPECT_EQ(nombres_en(exacta), (std::set<std::string>{"Ana", "Berta"}));

    // Any other text is a folder, created when missing, even when it looks like a file.
    const std::string carpeta = fuera + apoyo::SEP + "otra/copia.bak";
    const std::string en_carpeta = copias::crear(Json(carpeta));
    EXPECT_TRUE(fs::is_directory(carpeta));
    EXPECT_EQ(fs::path(en_carpeta).parent_path().string(), carpeta);
    EXPECT_TRUE(es_nombre_fechado(fs::path(en_carpeta).filename().string())) << en_carpeta;
    EXPECT_EQ(nombres_en(en_carpeta), (std::set<std::string>{"Ana", "Berta"}));

    // A relative folder gives a relative path.
    const auto antes = fs::current_path();
    fs::current_path(fuera);
    const std::string relativa = copias::crear(Json("rel"));
    fs::current_path(antes);
    EXPECT_EQ(fs::path(relativa).parent_path().string(), "rel");
    EXPECT_TRUE(fs::is_regular_file(fuera + apoyo::SEP + relativa));

    // The empty values all mean the backup folder.
    for (const Json& vacio : {Json(nullptr), Json(false), Json(0), Json(""), Json::array(), Json::object()}) {
        const std::string r = copias::crear(vacio);
        EXPECT_EQ(fs::path(r).parent_path().string(), rutas::COPIAS()) << vacio;
    }
}

TEST_F(Crear, UnaRutaRelativaQueEmpiezaPorFileEsUnFicheroCorriente) {
    // SQLite may read a name that starts with "file:" as a URI with options
    // of its own (a database in memory, a read-only one): a relative path of
    // that form is still a file in the current folder.
    insertar("Ana");
    const std::string fuera = apoyo::nueva_carpeta("uri");
    const auto antes = fs::current_path();
    fs::current_path(fuera);
#ifdef _WIN32
    // Neither ":" nor "?" can be part of a file's name on Windows: the
    // backup fails, and it never goes to a database in memory.
    EXPECT_THROW(copias::crear(Json("file:u.db?mode=memory&x=.db")), std::exception);
    fs::current_path(antes);
    EXPECT_EQ(apoyo::ficheros(fuera), std::set<std::string>{});
#else
    std::string exacta;
    std::string en_carpeta;
    try {
        exacta = copias::crear(Json("file:u.db?mode=memory&x=.db"));
        en_carpeta = copias::crear(Json("file:/otra/v.db?mode=ro"));
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    fs::current_path(antes);
    EXPECT_EQ(exacta, "file:u.db?mode=memory&x=.db");
    EXPECT_EQ(nombres_en(fuera + "/file:u.db?mode=memory&x=.db"), std::set<std::string>{"Ana"});
    EXPECT_EQ(fs::path(en_carpeta).parent_path().string(), "file:/otra/v.db?mode=ro");
    EXPECT_EQ(nombres_en(fuera + "/" + en_carpeta), std::set<std::string>{"Ana"});
    EXPECT_EQ(apoyo::ficheros(fuera), (std::set<std::string>{"file:", "file:u.db?mode=memory&x=.db"}));
#endif
}

TEST_F(Crear, UnDestinoQueNoEsTextoSeRechazaSinCrearNada) {
    fs::remove_all(rutas::COPIAS());
    for (const Json& malo : {Json(true), Json(5), Json(2.5), Json::array({"x.db"}), Json{{"ruta", "x.db"}}}) {
        try {
            copias::crear(malo);
            ADD_FAILURE() << "se esperaba un error con " << malo;
        } catch (const ErrorValor&) {
            ADD_FAILURE() << "no es un valor no válido del usuario: " << malo;
        } catch (const ErrorTipo&) {
            ADD_FAILURE() << "no es un miembro de otro tipo: " << malo;
        } catch (const ErrorOrvela&) {
        }
    }
    EXPECT_FALSE(fs::exists(rutas::COPIAS()));
}

TEST_F(Crear, SoloPodaSinDestinoYNuncaLaQueAcabaDeEscribir) {
    insertar("Ana");
    fs::create_directories(rutas::COPIAS());
    // Eleven old backups: a backup with a destination prunes nothing, even
    // when that destination is the backup folder itself.
    for (int i = 1; i <= 11; ++i) {
        const std::string r = rutas::COPIAS() + apoyo::SEP + "orvela-20200101-0000" + (i < 10 ? "0" : "") + std::to_string(i) + ".db";
        apoyo::escribir(r, "");
        poner_fecha(r, local(2020, 1, 1, 0, 0, i));
    }
    copias::crear(Json(rutas::COPIAS()));
    copias::crear(Json(rutas::COPIAS() + apoyo::SEP + "exacta.db"));
    EXPECT_EQ(copias::listar().size(), 12u);
    copias::crear(nullptr, false);
    EXPECT_EQ(copias::listar().size(), 13u);

    // Without destination it prunes to ten: the three oldest go.
    const std::string nueva = copias::crear();
    const auto quedan = nombres_listados();
    EXPECT_EQ(quedan.size(), 10u);
    EXPECT_NE(std::find(quedan.begin(), quedan.end(), fs::path(nueva).filename().string()), quedan.end());
    for (const char* ida : {"orvela-20200101-000001.db", "orvela-20200101-000002.db", "orvela-20200101-000003.db",
                            "orvela-20200101-000004.db"}) {
        EXPECT_FALSE(fs::exists(rutas::COPIAS() + apoyo::SEP + ida)) << ida;
    }
    EXPECT_TRUE(fs::exists(rutas::COPIAS() + apoyo::SEP + "orvela-20200101-000005.db"));
    EXPECT_TRUE(fs::exists(rutas::COPIAS() + apoyo::SEP + "exacta.db"));  // not a backup name: never pruned

    // Ten names that sort above every dated backup: the new backup stays all the same.
    for (const auto& e : fs::directory_iterator(rutas::COPIAS())) fs::remove(e.path());
    for (int i = 0; i < 10; ++i) apoyo::escribir(rutas::COPIAS() + apoyo::SEP + "orvela-manual-" + std::to_string(i) + ".db", "");
    const std::string protegida = copias::crear();
    EXPECT_TRUE(fs::exists(protegida));
    const auto tras = nombres_listados();
    EXPECT_EQ(tras.size(), 10u);
    EXPECT_NE(std::find(tras.begin(), tras.end(), fs::path(protegida).filename().string()), tras.end());
    EXPECT_FALSE(fs::exists(rutas::COPIAS() + apoyo::SEP + "orvela-manual-0.db"));  // the lowest of them went
}

TEST_F(Crear, OnceCopiasDejanLasDiezMasNuevas) {
    insertar("Ana");
    std::vector<std::string> hechas;
    for (int i = 0; i < 10; ++i) hechas.push_back(copias::crear());
    // Within one second they share their date part; their times tell them apart.
    for (int i = 0; i < 10; ++i) poner_fecha(hechas[static_cast<std::size_t>(i)], std::time(nullptr) - 100 + i);
    hechas.push_back(copias::crear());
    EXPECT_EQ(copias::listar().size(), 10u);
    EXPECT_FALSE(fs::exists(hechas[0]));
    for (std::size_t i = 1; i < hechas.size(); ++i) EXPECT_TRUE(fs::exists(hechas[i])) << hechas[i];
}

TEST_F(Crear, DosCopiasEnElMismoSegundo) {
    insertar("Ana");
    for (int intento = 0; intento < 5; ++intento) {
        for (const auto& e : fs::directory_iterator(rutas::COPIAS())) fs::remove(e.path());
        const std::string a = copias::crear();
        const std::string b = copias::crear();
        if (base_de(a) != base_de(b)) continue;
        EXPECT_EQ(b, a.substr(0, a.size() - 3) + "-2.db");
        poner_fecha(a, std::time(nullptr), 1000);
        poner_fecha(b, std::time(nullptr), 2000);
        EXPECT_EQ(nombres_listados(), (std::vector<std::string>{fs::path(b).filename().string(),
                                                                fs::path(a).filename().string()}));
        return;
    }
    FAIL() << "el reloj no se ha quedado quieto ni un segundo";
}

TEST_F(Crear, CopiasDesdeVariosHilosALaVez) {
    for (int i = 0; i < 50; ++i) insertar("c" + std::to_string(i));
    const std::string carpeta = apoyo::nueva_carpeta("varias");
    std::vector<std::string> rutas_hechas(6);
    std::vector<apoyo::Hilo> hilos;
    for (auto& r : rutas_hechas) {
        hilos.emplace_back([&carpeta, &r] {
            r = copias::crear(Json(carpeta));
            db::cerrar_hilo();
        });
    }
    for (auto& t : hilos) t.unir();
    EXPECT_EQ(std::set<std::string>(rutas_hechas.begin(), rutas_hechas.end()).size(), 6u);
    for (const auto& r : rutas_hechas) EXPECT_EQ(nombres_en(r).size(), 50u) << r;
}

TEST_F(Crear, UnaCopiaFallidaNoDejaFicheroNuevo) {
    // A live database that the engine refuses to open: the copy cannot read it.
    {
        db::Conexion c(rutas::BD(), db::Apertura::Crear);
        c.ejecutar("PRAGMA user_version=99");
    }
    const std::string fuera = apoyo::nueva_carpeta("fallo");
    const std::string existente = fuera + apoyo::SEP + "existente.db";
    apoyo::escribir(existente, "no soy una base de datos");

    db::cerrar();
    EXPECT_THROW(copias::crear(), db::ErrorBD);
    EXPECT_EQ(apoyo::ficheros(rutas::COPIAS()), std::set<std::string>{});
    db::cerrar();
    EXPECT_THROW(copias::crear(Json(fuera + apoyo::SEP + "nueva.db")), db::ErrorBD);
    db::cerrar();
    EXPECT_THROW(copias::crear(Json(fuera)), db::ErrorBD);
    EXPECT_EQ(apoyo::ficheros(fuera), std::set<std::string>{"existente.db"});

    // With a readable live database, a file with other content makes the copy fail and stays as it was.
    db::cerrar();
    fs::remove(rutas::BD());
    insertar("Ana");
    EXPECT_THROW(copias::crear(Json(existente)), db::ErrorBD);
    EXPECT_EQ(apoyo::leer(existente), "no soy una base de datos");
    EXPECT_EQ(apoyo::ficheros(fuera), std::set<std::string>{"existente.db"});
}

TEST_F(Crear, UnDestinoOcupadoUnMomentoSeEspera) {
    insertar("Ana");
    const std::string destino = apoyo::nueva_carpeta("ocupado") + apoyo::SEP + "copia.db";
    db::Conexion otra(destino, db::Apertura::Crear);
    otra.ejecutar("CREATE TABLE t(x)");
    otra.ejecutar("BEGIN EXCLUSIVE");
    apoyo::Hilo soltar([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        otra.ejecutar("COMMIT");
    });
    EXPECT_EQ(copias::crear(Json(destino)), destino);
    soltar.unir();
    otra.cerrar();
    EXPECT_EQ(nombres_en(destino), std::set<std::string>{"Ana"});
}

using Listar = BaseLimpia;

TEST_F(Listar, OrdenMiembrosYLoQueNoEsUnaCopia) {
    const std::string c = rutas::COPIAS();
    const std::time_t t0 = local(2021, 3, 4, 5, 6, 7);
    struct Fichero {
        const char* nombre;
        std::time_t fecha;
        long ns;
    };
    const Fichero hechos[] = {
        {"orvela-20240101-090000.db", t0 + 10, 0},
        {"orvela-20240102-120000.db", t0 + 20, 0},
        {"orvela-20240102-120000-2.db", t0 + 20, 500},  // same date part, later: first
        {"orvela-20230101-000000.db", t0 + 30, 0},
        {"orvela-20230101-000000-2.db", t0 + 29, 0},  // same date part, earlier: after
        {"orvela-20240102.db", t0, 0},                 // "." sorts after "-": above that day
        {"orvela-manual.db", t0, 0},                   // letters sort after digits: first of all
    };
    std::size_t n = 1;
    for (const auto& f : hechos) {
        apoyo::escribir(c + apoyo::SEP + f.nombre, std::string(n++, 'x'));
        poner_fecha(c + apoyo::SEP + f.nombre, f.fecha, f.ns);
    }
    // None of these is a backup.
    apoyo::escribir(c + apoyo::SEP + "orvela-x.DB", "");
    apoyo::escribir(c + apoyo::SEP + "Orvela-20240101-000000.db", "");
    apoyo::escribir(c + apoyo::SEP + "otra.db", "");
    fs::create_directory(c + apoyo::SEP + "orvela-y.db");
    fs::create_directory(c + apoyo::SEP + "sub");
    apoyo::escribir(c + apoyo::SEP + "sub/orvela-20990101-000000.db", "");
#ifndef _WIN32
    // Links (which Windows lets only administrators make).
    fs::create_symlink(c + apoyo::SEP + "no-existe", c + apoyo::SEP + "orvela-roto.db");
    fs::create_symlink(c + apoyo::SEP + "orvela-bucle.db", c + apoyo::SEP + "orvela-bucle.db");  // cannot be read: skipped
#endif

    EXPECT_EQ(nombres_listados(),
              (std::vector<std::string>{"orvela-manual.db", "orvela-20240102.db", "orvela-20240102-120000-2.db",
                                        "orvela-20240102-120000.db", "orvela-20240101-090000.db",
                                        "orvela-20230101-000000.db", "orvela-20230101-000000-2.db"}));
    // The exact members, in order; the date is the file's time, not the one in its name.
    const Json lista = copias::listar();
    EXPECT_EQ(valores::escribir(lista[0]), valores::escribir(Json{{"nombre", "orvela-manual.db"},
                                                                  {"ruta", c + apoyo::SEP + "orvela-manual.db"},
                                                                  {"tamano", 7},
                                                                  {"fecha", "2021-03-04 05:06:07"}}));
    EXPECT_EQ(lista[4]["fecha"], "2021-03-04 05:06:17");

    const auto clave = copias::_clave_orden("orvela-20240102-120000-2.db", c + apoyo::SEP + "orvela-20240102-120000-2.db");
    EXPECT_EQ(clave.first, "20240102-120000");
    EXPECT_EQ(clave.second, (static_cast<long long>(t0) + 20) * 1000000000LL + 500);
    EXPECT_EQ(copias::_clave_orden("orvela-x.db", c + apoyo::SEP + "orvela-manual.db").first, "x.db");

    // Pruning leaves everything that is not a backup alone.
    copias::_podar();
    EXPECT_EQ(nombres_listados().size(), 7u);
    EXPECT_TRUE(fs::exists(c + apoyo::SEP + "orvela-x.DB"));
}

TEST_F(Listar, UnaCarpetaQueNoSePuedeLeerNoTieneCopias) {
    fs::remove_all(rutas::COPIAS());
    apoyo::escribir(rutas::COPIAS(), "un fichero en su lugar");
    EXPECT_EQ(copias::listar(), Json::array());
    EXPECT_NO_THROW(copias::_podar());
}

using Podar = BaseLimpia;

TEST_F(Podar, DiezYLaProtegida) {
    const std::string c = rutas::COPIAS();
    auto nombre = [](int i) { return std::string("orvela-20240101-0000") + (i < 10 ? "0" : "") + std::to_string(i) + ".db"; };
    auto hacer = [&](int i) {
        apoyo::escribir(c + apoyo::SEP + nombre(i), "");
        poner_fecha(c + apoyo::SEP + nombre(i), local(2024, 1, 1, 0, 0, i));
    };
    for (int i = 1; i <= 12; ++i) hacer(i);
    apoyo::escribir(c + apoyo::SEP + "otra.db", "");

    copias::_podar();
    EXPECT_FALSE(fs::exists(c + apoyo::SEP + nombre(1)));
    EXPECT_FALSE(fs::exists(c + apoyo::SEP + nombre(2)));
    EXPECT_EQ(copias::listar().size(), 10u);
    EXPECT_TRUE(fs::exists(c + apoyo::SEP + "otra.db"));

    // The protected backup, however its path is written, stays with the nine newest.
    hacer(1);
    hacer(2);
    for (const std::string& escrita : {c + apoyo::SEP + "./sub/../" + nombre(1), c + apoyo::SEP + "/" + nombre(1)}) {
        copias::_podar(escrita);
        EXPECT_TRUE(fs::exists(c + apoyo::SEP + nombre(1))) << escrita;
        EXPECT_FALSE(fs::exists(c + apoyo::SEP + nombre(2)));
        EXPECT_FALSE(fs::exists(c + apoyo::SEP + nombre(3)));
        EXPECT_EQ(copias::listar().size(), 10u);
        hacer(2);
        hacer(3);
    }
    // A protected path outside the folder, or an empty one, protects nothing.
    copias::_podar(apoyo::nueva_carpeta("fuera") + apoyo::SEP + nombre(1));
    EXPECT_FALSE(fs::exists(c + apoyo::SEP + nombre(1)));
    hacer(1);
    copias::_podar(std::string());
    EXPECT_FALSE(fs::exists(c + apoyo::SEP + nombre(1)));
    EXPECT_EQ(copias::listar().size(), 10u);
}

#ifdef _WIN32
TEST_F(Podar, UnaCopiaRetenidaPorOtroProgramaSeQuedaYLasDemasSeVan) {
    // Windows removes no file that another program holds open.
    const std::string c = rutas::COPIAS();
    auto ruta = [&](int i) { return c + "\\orvela-20240101-00000" + std::to_string(i) + ".db"; };
    for (int i = 1; i <= 9; ++i) {
        apoyo::escribir(ruta(i), "");
        poner_fecha(ruta(i), local(2024, 1, 1, 0, 0, i));
    }
    for (int i = 10; i <= 12; ++i) {
        const std::string r = c + "\\orvela-20240101-0000" + std::to_string(i) + ".db";
        apoyo::escribir(r, "");
        poner_fecha(r, local(2024, 1, 1, 0, 0, i));
    }
    {
        const apoyo::Retenido retenida(ruta(1));
        EXPECT_NO_THROW(copias::_podar());
        EXPECT_TRUE(fs::exists(ficheros::camino(ruta(1))));
        EXPECT_FALSE(fs::exists(ficheros::camino(ruta(2))));
        EXPECT_TRUE(fs::exists(ficheros::camino(ruta(3))));
        EXPECT_EQ(copias::listar().size(), 11u);
    }
    // Released, it goes at the next pruning.
    copias::_podar();
    EXPECT_FALSE(fs::exists(ficheros::camino(ruta(1))));
    EXPECT_EQ(copias::listar().size(), 10u);
}

TEST_F(Crear, UnDestinoRetenidoPorOtroProgramaFallaSinTocarlo) {
    insertar("Ana");
    // A destination that another program holds: the backup fails and the
    // file stays as it was.
    const std::string destino = apoyo::unir(apoyo::nueva_carpeta("retenido"), "copia.db");
    apoyo::escribir(destino, "");
    {
        const apoyo::Retenido retenido(destino);
        EXPECT_THROW(copias::crear(Json(destino)), std::exception);
    }
    EXPECT_EQ(apoyo::leer(destino), "");
    // The same destination free again takes the backup.
    EXPECT_EQ(copias::crear(Json(destino)), destino);
    EXPECT_EQ(nombres_en(destino), std::set<std::string>{"Ana"});
}
#endif
