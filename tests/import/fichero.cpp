// Opening the reader's input files: a file the opener refuses leaves nothing
// open behind it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "apoyo/apoyo.hpp"
#include "common/ficheros.hpp"
#include "import/fichero.hpp"
#include "storage/rutas.hpp"

namespace fs = std::filesystem;

namespace {

#ifndef _WIN32
// How many descriptors this process has open.
std::size_t descriptores() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}
#endif

}  // namespace

TEST(Fichero, UnFicheroRechazadoNoQuedaAbierto) {
    const std::string carpeta = apoyo::nueva_carpeta("rechazos");
    const std::string grande = apoyo::unir(carpeta, "grande.csv");
    apoyo::escribir(grande, "Nombre");
    fs::resize_file(ficheros::camino(grande), lector::MAX_FICHERO + 1);  // sparse: no space used
    std::vector<std::string> rechazados = {grande};
#ifdef _WIN32
    const std::string sub = apoyo::unir(carpeta, "carpeta.csv");
    fs::create_directory(ficheros::camino(sub));
    rechazados.insert(rechazados.end(), {"NUL", sub});  // a device, a folder
#else
    const std::string fifo = apoyo::unir(carpeta, "tuberia.csv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    rechazados.insert(rechazados.end(), {fifo, "/dev/null", carpeta});
    const std::size_t antes = descriptores();
#endif
    for (const std::string& ruta : rechazados) {
        for (int vez = 0; vez < 3; ++vez) {
            EXPECT_THROW(lector::_leer_inicio(ruta, 8), lector::ErrorFichero) << ruta;
            EXPECT_THROW(lector::_leer_todo(ruta), lector::ErrorFichero) << ruta;
            EXPECT_THROW(lector::_abrir_descriptor(ruta), lector::ErrorFichero) << ruta;
        }
    }
#ifndef _WIN32
    EXPECT_EQ(descriptores(), antes);
#endif
    // Nothing holds the file or its folder any more: on Windows an open
    // handle keeps a removed file in its folder, which then cannot go.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ficheros::camino(carpeta))) fs::remove(e.path(), ec);
    EXPECT_TRUE(fs::remove(ficheros::camino(carpeta), ec)) << ec.message();
    EXPECT_FALSE(fs::exists(ficheros::camino(carpeta)));
}
