// The engine as a program, living: start-up, log, port choice and stop.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apoyo/apoyo.hpp"
#include "apoyo/motor.hpp"
#include "common/entorno.hpp"
#include "common/ficheros.hpp"
#include "storage/db.hpp"
#include "storage/esquema.hpp"
#include "storage/rutas.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace apoyo;

TEST(Motor, RegistroSuTamanoYSuRotacion) {
    const std::size_t LIMITE = 2097152;
    struct Caso {
        const char* nombre;
        std::optional<std::string> lanzador;
        Salida salida;
        std::size_t previo;   // size of an existing registro.log; 0 = none
        bool linea_en_registro;
        bool rotado;
    };
    const Caso casos[] = {
        {"justo en el limite", std::nullopt, Salida::Tuberia, LIMITE, true, false},
        {"un byte de mas", std::nullopt, Salida::Tuberia, LIMITE + 1, true, true},
        {"lanzador 0 cuenta como ausente", "0", Salida::Tuberia, 0, true, false},
        {"lanzador con tuberia", "1", Salida::Tuberia, LIMITE + 1, false, true},
        {"lanzador sin salida", "1", Salida::Cerrada, 0, true, false},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nombre);
        const std::string datos = apoyo::nueva_carpeta("registro");
        const std::string viejo(caso.previo, 'x');
        if (caso.previo > 0) {
            apoyo::escribir(datos + apoyo::SEP + "registro.log", viejo);
            apoyo::escribir(datos + apoyo::SEP + "registro.log.1", "generacion anterior");
        }
        Motor m({{"ORVELA_LANZADOR", caso.lanzador}}, caso.salida, datos);
        if (caso.linea_en_registro) {
            ASSERT_TRUE(m.arrancado([&] { return m.registro(); })) << m.salida();
            if (caso.salida == Salida::Tuberia) {
                EXPECT_EQ(m.salida(), "");
            }
        } else {
            ASSERT_TRUE(m.arrancado()) << m.salida();
            EXPECT_EQ(m.registro().find("escuchando"), std::string::npos);
        }
        EXPECT_TRUE(fs::exists(datos + apoyo::SEP + "registro.log"));
        const std::string registro = m.registro();
        if (caso.rotado) {
            EXPECT_EQ(fs::file_size(datos + apoyo::SEP + "registro.log.1"), caso.previo);
            EXPECT_FALSE(registro.starts_with("x"));
        } else if (caso.previo > 0) {
            EXPECT_TRUE(registro.starts_with(viejo.substr(0, 100)));
            EXPECT_GT(registro.size(), caso.previo);
            EXPECT_EQ(apoyo::leer(datos + apoyo::SEP + "registro.log.1"), "generacion anterior");
        }
        // The stop line goes where the start line went.
        Cliente c(m.puerto);
        c.enviar(peticion("POST", "/api/apagar", ""));
        EXPECT_EQ(c.leer().cuerpo, R"({"ok": true})");
        EXPECT_EQ(m.estado_final(), 0);
        const std::string donde = caso.linea_en_registro ? m.registro() : m.salida();
        EXPECT_TRUE(donde.ends_with("Orvela detenido." + FIN)) << donde.substr(donde.size() > 200 ? donde.size() - 200 : 0);
    }
}

TEST(Motor, DesdeUnaTerminalNoHayRegistro) {
#ifdef _WIN32
    GTEST_SKIP() << "una pseudoterminal y SIGINT son de POSIX";
#else
    Motor m({{"ORVELA_LANZADOR", std::nullopt}}, Salida::Terminal);
    ASSERT_TRUE(m.arrancado()) << m.salida();
    EXPECT_FALSE(fs::exists(m.datos + apoyo::SEP + "registro.log"));
    ::kill(m.pid, SIGINT);
    EXPECT_EQ(m.estado_final(), 0);
    EXPECT_NE(m.salida().find("Orvela detenido."), std::string::npos) << m.salida();
#endif
}

TEST(Motor, PuertoFijoNoValidoOOcupado) {
    const int libre = puerto_libre_fijo();
    {
        Motor m({{"ORVELA_PUERTO", " " + std::to_string(libre) + " "}});
        ASSERT_TRUE(m.arrancado()) << m.salida();
        EXPECT_EQ(m.puerto, libre);
    }
    const Zocalo ocupado = ocupar(0);
    sockaddr_in dir{};
    socklen_t largo = sizeof dir;
    ::getsockname(ocupado, reinterpret_cast<sockaddr*>(&dir), &largo);
    const std::string tomado = std::to_string(ntohs(dir.sin_port));
    // Another program's server, listening with address reuse on.
    const Zocalo servidor = escuchar_reutilizable(0);
    ::getsockname(servidor, reinterpret_cast<sockaddr*>(&dir), &largo);
    const std::string escuchado = std::to_string(ntohs(dir.sin_port));
    const std::pair<std::string, std::string> casos[] = {
        {tomado, "El puerto " + tomado + " ya está en uso."},
        {escuchado, "El puerto " + escuchado + " ya está en uso."},
        {"abc", "ORVELA_PUERTO"},
        {"70000", "ORVELA_PUERTO"},
        {"-1", "ORVELA_PUERTO"},
    };
    for (const auto& [valor, mensaje] : casos) {
        Motor m({{"ORVELA_PUERTO", valor}});
        EXPECT_EQ(m.estado_final(), 1) << valor;
        EXPECT_NE(m.salida().find(mensaje), std::string::npos) << m.salida();
        EXPECT_EQ(m.salida().find("escuchando"), std::string::npos);
        EXPECT_EQ(m.salida().find("No hay ningún puerto libre"), std::string::npos) << m.salida();
    }
    cerrar_socket(servidor);
    cerrar_socket(ocupado);
}

TEST(Motor, PuertoFijoLibreTrasUnaMuerteConConexionesAbiertas) {
    // Killed while a connection is open, the engine leaves the connection's
    // end of the port waiting in TIME_WAIT; the next start takes it at once.
    const std::string puerto = std::to_string(puerto_libre_fijo());
    {
        Motor m({{"ORVELA_PUERTO", puerto}});
        ASSERT_TRUE(m.arrancado()) << m.salida();
        Cliente c(m.puerto);
        c.enviar(peticion("GET", "/api/estado"));
        ASSERT_TRUE(c.leer().completa);
        EXPECT_EQ(m.matar(), Motor::MATADO);
        EXPECT_TRUE(c.cierra_sin_mas());
    }
    Motor m({{"ORVELA_PUERTO", puerto}});
    ASSERT_TRUE(m.arrancado()) << m.salida();
    EXPECT_EQ(std::to_string(m.puerto), puerto);
    Cliente c(m.puerto);
    c.enviar(peticion("GET", "/api/estado"));
    EXPECT_EQ(c.leer().linea, "HTTP/1.1 200 OK");
}

TEST(Motor, PuertoDelSistemaConCero) {
    Motor m;
    ASSERT_TRUE(m.arrancado()) << m.salida();
    EXPECT_GT(m.puerto, 0);
    Cliente c(m.puerto);
    c.enviar(peticion("GET", "/api/estado"));
    // The closing brace fixes the end of the number; without it, a port 881 would also be found in
    // 8810.
    EXPECT_NE(c.leer().cuerpo.find("\"puerto\": " + std::to_string(m.puerto) + "}"), std::string::npos);
}

TEST(Motor, PuertosDelIntervalo) {
    // Every port of the range but one is held; then all eleven. The test
    // needs the whole range to itself: a port that another program holds
    // could come free (or the free one be taken) while the engine looks.
    struct Tomados {
        std::vector<Zocalo> s;
        ~Tomados() {
            for (const Zocalo x : s) {
                if (x != SIN_ZOCALO) cerrar_socket(x);
            }
        }
    } tomados;
    for (int p = 8810; p <= 8820; ++p) tomados.s.push_back(ocupar(p));
    if (std::find(tomados.s.begin(), tomados.s.end(), SIN_ZOCALO) != tomados.s.end()) {
        GTEST_SKIP() << "otro programa usa algún puerto de 8810 a 8820 en esta máquina";
    }
    Zocalo& p8815 = tomados.s[5];
    cerrar_socket(p8815);
    p8815 = SIN_ZOCALO;
    {
        Motor m(Variables{{"ORVELA_PUERTO", ""}});
        const bool arrancado = m.arrancado();
        if (!arrancado && (p8815 = ocupar(8815)) == SIN_ZOCALO) {
            GTEST_SKIP() << "otro programa ha tomado el puerto 8815";
        }
        ASSERT_TRUE(arrancado) << m.salida();
        EXPECT_EQ(m.puerto, 8815);
    }
    if (p8815 == SIN_ZOCALO && (p8815 = ocupar(8815)) == SIN_ZOCALO) {
        GTEST_SKIP() << "otro programa ha tomado el puerto 8815";
    }
    Motor m({{"ORVELA_PUERTO", std::nullopt}});
    EXPECT_EQ(m.estado_final(), 1);
    EXPECT_NE(m.salida().find("No hay ningún puerto libre entre 8810 y 8820."), std::string::npos) << m.salida();
}

TEST(Motor, ParadaPorPeticion) {
    Motor m;
    ASSERT_TRUE(m.arrancado()) << m.salida();
    Cliente inactivo(m.puerto);  // an idle connection does not hold the engine
    Cliente a(m.puerto);
    Cliente b(m.puerto);
    a.enviar(peticion("POST", "/api/apagar", "{}"));
    b.enviar(peticion("POST", "/api/apagar", ""));
    EXPECT_EQ(a.leer().cuerpo, R"({"ok": true})");
    EXPECT_EQ(b.leer().cuerpo, R"({"ok": true})");
    EXPECT_EQ(m.estado_final(), 0);
    const std::string s = m.salida();
    // Both lines whole, each ended as the platform ends text lines.
    EXPECT_TRUE(s.starts_with("Orvela " + version_instalada() + " escuchando en http://127.0.0.1:" +
                              std::to_string(m.puerto) + "  datos: " + m.datos + FIN))
        << s;
    EXPECT_TRUE(s.ends_with(FIN + "Orvela detenido." + FIN)) << s;
    EXPECT_EQ(s.find("detenido"), s.rfind("detenido"));
}

TEST(Motor, DatosBajoLaCarpetaDeAplicacionesDelUsuario) {
    // A profile folder whose name is not ASCII, as C:\Users\Begoña.
    const std::string perfil = apoyo::unir(apoyo::nueva_carpeta("usuarios"), "Begoña");
    const std::string local = apoyo::unir(apoyo::unir(perfil, "AppData"), "Local");
    const std::string datos = apoyo::unir(local, "Orvela");
    Motor m({{"ORVELA_DATOS", std::nullopt}, {"LOCALAPPDATA", local}, {"ORVELA_LANZADOR", std::nullopt}});
    ASSERT_TRUE(m.arrancado([&] { return apoyo::leer(apoyo::unir(datos, "registro.log")); })) << m.salida();
    const std::string registro = apoyo::leer(apoyo::unir(datos, "registro.log"));
    EXPECT_NE(registro.find("  datos: " + datos + FIN), std::string::npos) << registro;
    EXPECT_TRUE(fs::is_regular_file(ficheros::camino(apoyo::unir(datos, "orvela.db"))));
    EXPECT_TRUE(fs::is_directory(ficheros::camino(apoyo::unir(datos, "copias"))));
    Cliente c(m.puerto);
    c.enviar(peticion("GET", "/api/copias"));
    const Json copias = valores::leer(c.leer().cuerpo);
    EXPECT_EQ(copias["datos"], datos);
    EXPECT_EQ(copias["carpeta_copias"], apoyo::unir(datos, "copias"));
}

TEST(Motor, ParadaPorSenal) {
#ifdef _WIN32
    GTEST_SKIP() << "SIGINT y SIGTERM son de POSIX";
#else
    for (const int senal : {SIGINT, SIGTERM}) {
        Motor m;
        ASSERT_TRUE(m.arrancado()) << m.salida();
        Cliente inactivo(m.puerto);
        inactivo.enviar(peticion("GET", "/api/estado"));
        EXPECT_TRUE(inactivo.leer().completa);
        ::kill(m.pid, senal);
        EXPECT_EQ(m.estado_final(), 0) << senal;
        EXPECT_TRUE(m.salida().ends_with("Orvela detenido.\n")) << m.salida();
    }
#endif
}

TEST(Motor, InterrupcionNadaMasSalirLaLineaDeInicio) {
#ifdef _WIN32
    GTEST_SKIP() << "señales POSIX y búsqueda de xdg-open";
#else
    // The browser is opened right after the start line. A PATH of links that
    // loop on themselves makes the search for xdg-open take a while (and
    // find nothing), so an interrupt sent as soon as the line shows lands
    // while the engine is still starting: it must stop as it always does.
    const std::string carpeta = apoyo::nueva_carpeta("b");
    fs::create_symlink("b", carpeta + "/b");
    std::string path = carpeta + "/b";
    while (path.size() + carpeta.size() + 3 < 120000) path += ":" + carpeta + "/b";
    for (int vez = 0; vez < 3; ++vez) {
        Motor m({{"ORVELA_SIN_NAVEGADOR", std::nullopt}, {"DISPLAY", ":99"}, {"PATH", path}});
        const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ESPERA_MS);
        while (m.salida().find("escuchando en") == std::string::npos && std::chrono::steady_clock::now() < fin) {
            pollfd p{m.fd, POLLIN, 0};
            ::poll(&p, 1, 100);
        }
        ASSERT_NE(m.salida().find("escuchando en"), std::string::npos) << m.salida();
        ::kill(m.pid, SIGINT);
        EXPECT_EQ(m.estado_final(), 0) << vez;
        EXPECT_TRUE(m.salida().ends_with("Orvela detenido.\n")) << m.salida();
    }
#endif
}

TEST(Motor, FallosDeArranque) {
    {
        // A database of a newer schema.
        const std::string datos = apoyo::nueva_carpeta("nueva");
        {
            db::Conexion c(datos + apoyo::SEP + "orvela.db", db::Apertura::Crear);
            c.ejecutar("PRAGMA user_version=99");
        }
        Motor m({}, Salida::Tuberia, datos);
        EXPECT_EQ(m.estado_final(), 1);
        EXPECT_NE(m.salida().find("La base de datos es de una versión más nueva de Orvela. Actualiza el programa."),
                  std::string::npos)
            << m.salida();
        EXPECT_EQ(m.salida().find("escuchando"), std::string::npos);
    }
    {
        // Something that is not a regular file in the place of the database
        // or of a file of its journal: every write would fail later.
        for (const char* nombre : {"orvela.db", "orvela.db-wal", "orvela.db-shm"}) {
            const std::string datos = apoyo::nueva_carpeta("no-fichero");
            if (std::string_view(nombre) != "orvela.db") {
                // A whole database, which reads would still reach.
                db::Conexion c(datos + "/orvela.db", db::Apertura::Crear);
                for (const std::string& script : db::MIGRACIONES) c.script(script);
                c.ejecutar("PRAGMA user_version=" + std::to_string(db::MIGRACIONES.size()));
            }
            fs::create_directory(datos + "/" + nombre);
            Motor m({}, Salida::Tuberia, datos);
            EXPECT_EQ(m.estado_final(), 1) << nombre;
            EXPECT_NE(m.salida().find(apoyo::unir(datos, nombre) + " no es un fichero."), std::string::npos)
                << m.salida();
            EXPECT_EQ(m.salida().find("escuchando"), std::string::npos) << nombre;
        }
    }
    {
        // A data folder that cannot be created: the trace goes to the
        // original standard error, as there is no log yet.
        const std::string fichero = apoyo::nueva_carpeta("f") + apoyo::SEP + "fichero";
        apoyo::escribir(fichero, "no soy una carpeta");
        Motor m({{"ORVELA_DATOS", fichero + apoyo::SEP + "datos"}, {"ORVELA_LANZADOR", std::nullopt}});
        EXPECT_EQ(m.estado_final(), 1);
        EXPECT_NE(m.salida().find("Traceback"), std::string::npos) << m.salida();
    }
}

TEST(Motor, AbreElNavegadorAlArrancar) {
#ifdef _WIN32
    GTEST_SKIP() << "el navegador se abre con xdg-open solo en POSIX; en Windows lo abre el shell";
#else
    const std::string carpeta = apoyo::nueva_carpeta("bin");
    const std::string marca = carpeta + apoyo::SEP + "abierto.txt";
    apoyo::escribir(carpeta + apoyo::SEP + "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + marca + ".tmp'\nmv '" + marca +
                                               ".tmp' '" + marca + "'\n");
    fs::permissions(carpeta + apoyo::SEP + "xdg-open", fs::perms::owner_all);
    const std::string path = carpeta + ":" + std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
    for (const char* valor : {"0", "", "true"}) {
        fs::remove(marca);
        Motor m({{"ORVELA_SIN_NAVEGADOR", valor}, {"DISPLAY", ":99"}, {"PATH", path}});
        ASSERT_TRUE(m.arrancado()) << m.salida();
        EXPECT_TRUE(esperar([&] { return fs::exists(marca); })) << valor;
        EXPECT_EQ(apoyo::leer(marca), "1\nhttp://127.0.0.1:" + std::to_string(m.puerto) + "/\n");
    }
    fs::remove(marca);
    {
        Motor m({{"ORVELA_SIN_NAVEGADOR", "1"}, {"DISPLAY", ":99"}, {"PATH", path}});
        ASSERT_TRUE(m.arrancado()) << m.salida();
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(fs::exists(marca));
    }
    {
        // Without a graphical session nothing is started.
        Motor m({{"ORVELA_SIN_NAVEGADOR", std::nullopt},
                          {"DISPLAY", std::nullopt},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"PATH", path}});
        ASSERT_TRUE(m.arrancado()) << m.salida();
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(fs::exists(marca));
    }
#endif
}

// ---- The database file after a stop and while the engine runs ----

namespace {

// The customers of a copy of the database file of `datos` alone, without its
// journal, as a user who copies orvela.db by hand gets it; none when the
// copy holds no table of customers.
std::optional<std::set<std::string>> copia_sola(const std::string& datos) {
    const std::string copia = apoyo::unir(apoyo::nueva_carpeta("copia-sola"), "orvela.db");
    apoyo::escribir(copia, apoyo::leer(apoyo::unir(datos, "orvela.db")));
    try {
        return apoyo::nombres_en(copia);
    } catch (const db::ErrorBD&) {
        return std::nullopt;
    }
}

void guardar(int puerto, const std::vector<std::string>& nombres) {
    Cliente c(puerto);
    for (const std::string& n : nombres) EXPECT_EQ(post(c, "clientes/guardar", Json{{"nombre", n}}).first, 200) << n;
}

const std::set<std::string> TRES = {"Ana", "Bea", "Carla"};

}  // namespace

TEST(Motor, TrasLaParadaLaBaseSolaLoTieneTodo) {
    std::vector<std::string> modos = {"apagar"};
#ifndef _WIN32
    modos.insert(modos.end(), {"SIGINT", "SIGTERM"});
#endif
    for (const std::string& modo : modos) {
        SCOPED_TRACE(modo);
        Motor m;
        ASSERT_TRUE(m.arrancado()) << m.salida();
        guardar(m.puerto, {"Ana", "Bea", "Carla"});
        if (modo == "apagar") {
            Cliente c(m.puerto);
            EXPECT_EQ(post(c, "apagar", Json::object()).first, 200);
        }
#ifndef _WIN32
        else {
            ::kill(m.pid, modo == "SIGINT" ? SIGINT : SIGTERM);
        }
#endif
        EXPECT_EQ(m.estado_final(), 0);
        EXPECT_TRUE(m.salida().ends_with("Orvela detenido." + FIN)) << m.salida();
        EXPECT_EQ(copia_sola(m.datos), TRES);
    }
}

TEST(Motor, EnMarchaLaBaseSolaSeCompletaTrasUnMomentoSinTrabajo) {
    Motor m;
    ASSERT_TRUE(m.arrancado()) << m.salida();
    guardar(m.puerto, {"Ana", "Bea", "Carla"});
    // A copy taken by hand while the engine sits open is a few seconds
    // behind at most.
    EXPECT_TRUE(esperar([&] { return copia_sola(m.datos) == TRES; }, 15000)) << m.salida();
    // The engine goes on serving.
    guardar(m.puerto, {"Dora"});
    Cliente c(m.puerto);
    EXPECT_EQ(post(c, "clientes/contar_seleccion", Json{{"todos", true}}).second, Json({{"n", 4}}));
}

TEST(Motor, UnLectorAjenoNoDetieneLaParada) {
    Motor m;
    ASSERT_TRUE(m.arrancado()) << m.salida();
    guardar(m.puerto, {"Ana"});
    // Another program reads the database from before the next writes, and
    // goes on reading while the engine stops: the journal cannot be folded
    // past its point, and the stop must not wait for it.
    const std::string bd = apoyo::unir(m.datos, "orvela.db");
    {
        db::Conexion lector(bd, db::Apertura::Lectura);
        lector.ejecutar("BEGIN");
        EXPECT_EQ(lector.filas("SELECT nombre FROM clientes").size(), 1u);
        guardar(m.puerto, {"Bea", "Carla"});
        Cliente c(m.puerto);
        EXPECT_EQ(post(c, "apagar", Json::object()).first, 200);
        EXPECT_EQ(m.estado_final(), 0);
        EXPECT_TRUE(m.salida().ends_with("Orvela detenido." + FIN)) << m.salida();
        lector.ejecutar("COMMIT");
    }
    // Nothing is lost: the journal beside the file holds the rest.
    EXPECT_EQ(apoyo::nombres_en(bd), TRES);
}

// ---- The log ----

TEST(Motor, UnRegistroQueNoSePuedeApartarSeAmplia) {
    // registro.log.1 is a folder that is not empty: the old log cannot take
    // its place, and the lines go on at the end of registro.log.
    const std::string datos = apoyo::nueva_carpeta("registro");
    const std::string viejo(2097153, 'x');
    apoyo::escribir(apoyo::unir(datos, "registro.log"), viejo);
    const std::string anterior = apoyo::unir(datos, "registro.log.1");
    fs::create_directory(ficheros::camino(anterior));
    apoyo::escribir(apoyo::unir(anterior, "dentro"), "");
    Motor m({{"ORVELA_LANZADOR", std::nullopt}}, Salida::Tuberia, datos);
    ASSERT_TRUE(m.arrancado([&] { return m.registro(); })) << m.salida();
    EXPECT_TRUE(m.registro().starts_with(viejo));
    EXPECT_EQ(m.salida(), "");
}

TEST(Motor, OtrosProgramasPuedenMoverYBorrarElRegistro) {
    // While the engine writes its log, another program (a second engine on
    // the same folder, a tool that keeps logs) may move it aside or remove it.
    Motor m({{"ORVELA_LANZADOR", std::nullopt}});
    ASSERT_TRUE(m.arrancado([&] { return m.registro(); })) << m.salida();
    const std::string registro = apoyo::unir(m.datos, "registro.log");
    const std::string movido = apoyo::unir(m.datos, "registro.log.1");
    std::error_code ec;
    fs::rename(ficheros::camino(registro), ficheros::camino(movido), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(fs::remove(ficheros::camino(movido), ec)) << ec.message();
    // The engine goes on, and stops as always.
    Cliente c(m.puerto);
    EXPECT_EQ(post(c, "apagar", Json::object()).first, 200);
    EXPECT_EQ(m.estado_final(), 0);
}

#ifdef _WIN32
TEST(Motor, UnRegistroRetenidoPorOtroProgramaSigueRecibiendoLineas) {
    // A log viewer holds registro.log, larger than 2 MiB, sharing reading and
    // writing but not renaming: it cannot be moved aside, and the start line
    // goes at its end.
    const std::string datos = apoyo::nueva_carpeta("registro");
    const std::string registro = apoyo::unir(datos, "registro.log");
    const std::string viejo(2097153, 'x');
    apoyo::escribir(registro, viejo);
    const Retenido visor(registro, Retenido::Comparte::lectura_y_escritura);
    Motor m({{"ORVELA_LANZADOR", std::nullopt}}, Salida::Tuberia, datos);
    ASSERT_TRUE(m.arrancado([&] { return m.registro(); })) << m.salida();
    EXPECT_TRUE(m.registro().starts_with(viejo));
    EXPECT_FALSE(fs::exists(ficheros::camino(registro + ".1")));
    EXPECT_EQ(m.salida(), "");
    Cliente c(m.puerto);
    EXPECT_EQ(post(c, "apagar", Json::object()).first, 200);
    EXPECT_EQ(m.estado_final(), 0);
    EXPECT_TRUE(m.registro().ends_with("Orvela detenido." + FIN));
}

TEST(Motor, UnaConsolaSinVentanaNoEsUnaConsola) {
    // A launcher that hides a console program gives it a console without a
    // window: the start line must reach the log, where the launcher finds
    // the port, with or without ORVELA_LANZADOR.
    for (const Salida salida : {Salida::ConsolaSinVentana, Salida::NulaConConsolaSinVentana}) {
        for (const std::optional<std::string>& lanzador : {std::optional<std::string>(), std::optional<std::string>("1")}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(salida)) + " " + lanzador.value_or("-"));
            Motor m({{"ORVELA_LANZADOR", lanzador}}, salida);
            ASSERT_TRUE(m.arrancado([&] { return m.registro(); })) << m.registro();
            Cliente c(m.puerto);
            EXPECT_EQ(post(c, "apagar", Json::object()).first, 200);
            EXPECT_EQ(m.estado_final(), 0);
            EXPECT_TRUE(m.registro().ends_with("Orvela detenido." + FIN)) << m.registro();
        }
    }
}

// A stand-in for CreateProcessW that fails, as wine's start-up fault or
// otherwise, a given number of times before it "starts" the program.
namespace {
int g_fallos_pendientes = 0;
DWORD g_error_del_fallo = 0;
int g_llamadas = 0;
BOOL WINAPI creador_falso(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR,
                          LPSTARTUPINFOW, LPPROCESS_INFORMATION pi) {
    ++g_llamadas;
    if (g_fallos_pendientes > 0) {
        --g_fallos_pendientes;
        ::SetLastError(g_error_del_fallo);
        return FALSE;
    }
    pi->hProcess = nullptr;
    pi->hThread = nullptr;
    return TRUE;
}
}  // namespace

TEST(Motor, SoloElArranqueQueWineNoHaHechoSeRepiteYQuedaAnotado) {
    const std::string registro = apoyo::unir(apoyo::nueva_carpeta("reintentos"), "reintentos.txt");
    const std::optional<std::string> antes = entorno::variable("ORVELA_REINTENTOS");
    apoyo::poner_entorno("ORVELA_REINTENTOS", registro.c_str());
    const struct {
        int fallos;
        DWORD error;
        int llamadas;
        bool arranca;
        bool anotado;
    } casos[] = {
        {0, 0, 1, true, false},
        {2, ERROR_INTERNAL_ERROR, 3, true, true},
        {4, ERROR_INTERNAL_ERROR, 4, false, false},  // never started: the caller fails
        {1, ERROR_FILE_NOT_FOUND, 1, false, false},  // any other failure is not tried again
        {1, ERROR_ACCESS_DENIED, 1, false, false},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(std::to_string(caso.fallos) + " fallos con el error " + std::to_string(caso.error));
        std::filesystem::remove(ficheros::camino(registro));
        g_fallos_pendientes = caso.fallos;
        g_error_del_fallo = caso.error;
        g_llamadas = 0;
        STARTUPINFOW si{};
        PROCESS_INFORMATION pi{};
        EXPECT_EQ(apoyo::crear_proceso(L"\"orvela.exe\"", FALSE, 0, nullptr, si, pi, &creador_falso) != 0,
                  caso.arranca);
        EXPECT_EQ(g_llamadas, caso.llamadas);
        const std::string anotado = apoyo::leer(registro);
        if (caso.anotado) {
            EXPECT_NE(anotado.find("orvela.exe"), std::string::npos) << anotado;
            EXPECT_NE(anotado.find("SoloElArranqueQueWineNoHaHechoSeRepiteYQuedaAnotado"), std::string::npos)
                << anotado;
            EXPECT_NE(anotado.find("ha arrancado al intento 3; wine no lo había arrancado."), std::string::npos)
                << anotado;
        } else {
            EXPECT_EQ(anotado, "");
        }
    }
    apoyo::poner_entorno("ORVELA_REINTENTOS", antes ? antes->c_str() : nullptr);
}

TEST(Motor, ElManifiestoDeclaraRutasLargas) {
    // The manifest the system reads when orvela.exe starts: resource 1 of
    // type RT_MANIFEST.
    const HMODULE exe = ::LoadLibraryExW(ancho(binario()).c_str(), nullptr,
                                         LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(exe, nullptr) << ::GetLastError();
    const HRSRC r = ::FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(r, nullptr) << "orvela.exe no lleva manifiesto";
    const char* datos = static_cast<const char*>(::LockResource(::LoadResource(exe, r)));
    const std::string manifiesto(datos, ::SizeofResource(exe, r));
    ::FreeLibrary(exe);
    std::string sin_blancos;
    for (const char ch : manifiesto) {
        if (ch != ' ' && ch != '\n' && ch != '\r' && ch != '\t') sin_blancos += ch;
    }
    EXPECT_NE(sin_blancos.find("<longPathAwarexmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</"
                               "longPathAware>"),
              std::string::npos)
        << manifiesto;
    EXPECT_NE(sin_blancos.find("<windowsSettings>"), std::string::npos) << manifiesto;
}
#endif
