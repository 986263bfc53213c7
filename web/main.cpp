// The engine's executable. For now it fixes its folders and opens (creating
// or migrating) the database; the web service comes on top of this.
#include <cstdio>
#include <exception>
#include <string>

#include "common/errores.hpp"
#include "storage/db.hpp"
#include "storage/producto.hpp"
#include "storage/rutas.hpp"

int main() {
    try {
        rutas::iniciar();
    } catch (const std::exception& e) {
        std::fputs(errores::describir(e).c_str(), stderr);
        return 1;
    }
    try {
        db::conexion();
    } catch (const std::exception& e) {
        std::fputs(errores::describir(e).c_str(), stderr);
        return 1;
    }
    std::printf("%s %s  datos: %s\n", std::string(producto::NOMBRE).c_str(), rutas::version().c_str(),
                rutas::DATOS().c_str());
    return 0;
}
