// Peak resident size of the benchmark's own process, read two ways.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The peak of this process image, in KiB (VmHWM: fresh after exec, unlike
// getrusage, which keeps the parent's peak); -1 when it cannot be read.
inline long pico_imagen_kib() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char linea[256];
    long kib = -1;
    while (std::fgets(linea, sizeof linea, f) != nullptr) {
        if (std::strncmp(linea, "VmHWM:", 6) == 0) kib = std::strtol(linea + 6, nullptr, 10);
    }
    std::fclose(f);
    return kib;
}

inline double pico_imagen_mib() { return static_cast<double>(pico_imagen_kib()) / 1024.0; }

// The peak of this process as getrusage gives it, in MB.
inline double pico_proceso_mb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}
