// A private temporary folder for one benchmark run. Created first thing in
// main, it points the data folder and the per-user base folder inside it
// before anything opens a database, so a run never touches the user's own
// folders; it is removed, with the database closed, when the object goes.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/entorno.hpp"
#include "storage/db.hpp"

class CarpetaTemporal {
public:
    CarpetaTemporal() {
        std::string plantilla = entorno::variable("TMPDIR").value_or("/tmp") + "/orvela-banco-XXXXXX";
        if (::mkdtemp(plantilla.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(2);
        }
        ruta_ = plantilla;
        ::setenv("ORVELA_DATOS", (ruta_ + "/datos").c_str(), 1);
        ::setenv("LOCALAPPDATA", (ruta_ + "/base").c_str(), 1);
    }
    ~CarpetaTemporal() {
        db::cerrar();
        std::error_code ec;
        std::filesystem::remove_all(ruta_, ec);
    }
    CarpetaTemporal(const CarpetaTemporal&) = delete;
    CarpetaTemporal& operator=(const CarpetaTemporal&) = delete;

    // The folder itself, for files a benchmark writes beside the data folder.
    const std::string& ruta() const { return ruta_; }

private:
    std::string ruta_;
};
