// Reading a semicolon CSV in Windows-1252 of 100,000 customers × 10 columns:
// the full read that the analysis and the import make, and the preview.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/cp1252.hpp"
#include "bench/libro.hpp"
#include "import/lector.hpp"

namespace {

// Both benchmarks read one generated file, which fichero() writes on its first call and whose path
// it then returns for the rest of the process. They ask for the path before their timing loops, so
// building the file is not measured. main runs the benchmarks first and calls limpiar() last,
// because fichero() does not write the file again once its folder is gone.
constexpr int FILAS = 100'000;

using bench::APELLIDOS;
using bench::NOMBRES;
using bench::POBLACIONES;
using bench::PROVINCIAS;
const std::vector<std::string> ETIQUETAS = {"VIP", "nuevo", "VIP, fiel", "", "campaña verano", "baja"};
const std::vector<std::string> NOTAS = {"", "Llamar por la tarde", "Prefiere SMS; no email",
                                        "Pagó 30 € en efectivo", "Cliente \"preferente\"", "Cambió de número"};

// A quoted field when it holds the separator or a quote.
std::string campo(const std::string& s) {
    // Only the semicolon and the quote force quoting, so "VIP, fiel" stays bare while "Prefiere
    // SMS; no email" is quoted.
    if (s.find_first_of(";\"") == std::string::npos) return s;
    std::string r = "\"";
    for (const char c : s) {
        r.push_back(c);
        // A quote inside the field is doubled: Cliente "preferente" is written as "Cliente
        // ""preferente""".
        if (c == '"') r.push_back('"');
    }
    return r + "\"";
}

const std::string& fichero() {
    static const std::string ruta = [] {
        // The process id keeps runs at the same time out of each other's folder.
        const auto carpeta = std::filesystem::temp_directory_path() / ("orvela-bench-lector-" + std::to_string(::getpid()));
        std::filesystem::create_directories(carpeta);
        const std::string r = (carpeta / "clientes.csv").string();
        // The fixed seed gives repeated runs of one build the same customers.
        std::mt19937 azar(7);
        auto de = [&](const std::vector<std::string>& v) -> const std::string& { return v[azar() % v.size()]; };
        std::string texto = "Nombre;Apellidos;Móvil;Email;Población;Provincia;CP;Fecha de nacimiento;Etiquetas;Notas\r\n";
        for (int i = 0; i < FILAS; ++i) {
            const std::string nombre = de(NOMBRES);
            // The random part runs from 10000000 to 99999998, always eight digits, so each mobile
            // has nine; days stop at 28 so that every month has them.
            texto += campo(nombre) + ";" + campo(de(APELLIDOS)) + ";6" + std::to_string(10000000 + azar() % 89999999) +
                     ";cliente" + std::to_string(i) + "@correo.es;" + de(POBLACIONES) + ";" + de(PROVINCIAS) + ";" +
                     std::to_string(10000 + azar() % 42000) + ";" + std::to_string(1 + azar() % 28) + "/" +
                     std::to_string(1 + azar() % 12) + "/" + std::to_string(1940 + azar() % 65) + ";" +
                     campo(de(ETIQUETAS)) + ";" + campo(de(NOTAS)) + "\r\n";
        }
        // Binary mode keeps the \r\n as written, and the temporary stream closes at the end of
        // this statement, before the path is handed out.
        std::ofstream(r, std::ios::binary) << a_cp1252(texto);
        return r;
    }();
    return ruta;
}

void BM_LeerCsvEntero(benchmark::State& estado) {
    const std::string& ruta = fichero();
    for (auto _ : estado) {
        const lector::Tabla t = lector::leer(ruta);
        // The total must leave out the header row to match.
        if (t.total != FILAS) estado.SkipWithError("filas perdidas");
        benchmark::DoNotOptimize(t.filas.size());
    }
    estado.SetBytesProcessed(estado.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(ruta)));
    estado.SetItemsProcessed(estado.iterations() * FILAS);
}

void BM_LeerCsvVistaPrevia(benchmark::State& estado) {
    const std::string& ruta = fichero();
    for (auto _ : estado) {
        const lector::Tabla t = lector::leer(ruta, std::nullopt, 20);
        benchmark::DoNotOptimize(t.filas.size());
    }
    // Counts the rows of the file, not the 20 asked for, so the rate has the same base as the full
    // read's.
    estado.SetItemsProcessed(estado.iterations() * FILAS);
}

void limpiar() {
    std::error_code ec;
    // With the error code, a failed removal does not throw and is ignored.
    std::filesystem::remove_all(std::filesystem::path(fichero()).parent_path(), ec);
}

}  // namespace

BENCHMARK(BM_LeerCsvEntero)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LeerCsvVistaPrevia)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    limpiar();
    return 0;
}
