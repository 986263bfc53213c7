// Test support: every test process works in a private temporary folder,
// with the per-user base folder and the data folder inside it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/valores.hpp"

namespace apoyo {

// The process's private temporary folder.
const std::string& raiz();

// A new, empty folder inside it, with a name made unique from `nombre`.
std::string nueva_carpeta(const std::string& nombre = "c");

// Writes `contenido` to `ruta`, replacing the file.
void escribir(const std::string& ruta, const std::string& contenido);

// Reads the whole file `ruta`.
std::string leer(const std::string& ruta);

// Sets an environment variable for the test (nullptr unsets it).
void poner_entorno(const char* nombre, const char* valor);

}  // namespace apoyo

// A fixture with a fresh, empty database in a data folder of its own.
class BaseLimpia : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string carpeta_;
};
