#!/usr/bin/env python3
"""Probes an engine binary over HTTP where the request layer alone cannot show
the figure: the peak resident size while several clients send the largest
bodies at once, the threads that stalled connections hold, and the resident
size before and after a large import.

    python3 bench/sondas_http.py [engine binary] [clients at once, default 8]

Each probe starts the engine on a data folder of its own and reads its figures
from /proc/<pid>/status (VmHWM, VmRSS, Threads), so it runs on Linux only.
The stalled-connection probe waits 35 s.
"""
import http.client
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

LIMITE_CUERPO = 16 * 1024 * 1024


def arrancar(binario):
    datos = tempfile.mkdtemp(prefix="orvela-conexiones-")
    entorno = dict(os.environ, ORVELA_DATOS=datos, ORVELA_PUERTO="0", ORVELA_SIN_NAVEGADOR="1", ORVELA_LANZADOR="1")
    motor = subprocess.Popen([binario], env=entorno, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    puerto = re.search(r"127\.0\.0\.1:(\d+)", motor.stdout.readline())
    if puerto is None:
        motor.kill()
        raise SystemExit("El motor no dio su puerto.")
    threading.Thread(target=motor.stdout.read, daemon=True).start()
    return motor, int(puerto.group(1)), datos


def parar(motor, datos):
    motor.terminate()
    motor.wait()
    shutil.rmtree(datos, ignore_errors=True)


def estado(pid):
    valores = {}
    with open(f"/proc/{pid}/status") as f:
        for linea in f:
            nombre, _, valor = linea.partition(":")
            if nombre in ("VmHWM", "VmRSS", "Threads"):
                valores[nombre] = int(valor.split()[0])
    return valores


def post(puerto, ruta, cuerpo):
    conexion = http.client.HTTPConnection("127.0.0.1", puerto, timeout=300)
    try:
        conexion.request("POST", "/api/" + ruta, body=cuerpo, headers={"X-Orvela": "1"})
        respuesta = conexion.getresponse()
        return respuesta.status, respuesta.read()
    finally:
        conexion.close()


def lista(cabeza, elemento, cola):
    """cabeza, then as many copies of elemento as fit in the body bound, then cola."""
    n = (LIMITE_CUERPO - len(cabeza) - len(cola) + 1) // (len(elemento) + 1)
    return (cabeza + ",".join([elemento] * n) + cola).encode()


CUERPOS = [
    ("filtros/contar", lista('{"filtro":{"y":[', "{}", "]}}")),
    ("clientes/contar_seleccion", lista('{"ids":[', '""', "]}")),
    ("clientes/contar_seleccion", lista('{"ids":[', "1", "]}")),
]


def cuerpos_a_la_vez(binario, clientes):
    for ruta, cuerpo in CUERPOS:
        motor, puerto, datos = arrancar(binario)
        estados = []
        hilos = [threading.Thread(target=lambda: estados.append(post(puerto, ruta, cuerpo)[0])) for _ in range(clientes)]
        inicio = time.monotonic()
        for h in hilos:
            h.start()
        for h in hilos:
            h.join()
        pico = estado(motor.pid)["VmHWM"] / 1024
        print(f"{clientes} x {ruta} ({cuerpo[:16].decode()}...): pico {pico:.0f} MB, "
              f"{time.monotonic() - inicio:.1f} s, estados {sorted(set(estados))}")
        parar(motor, datos)


def responde(conexion):
    conexion.sendall(b"GET /api/estado HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    conexion.settimeout(5)
    try:
        datos = conexion.recv(4096)
    except (socket.timeout, ConnectionError):
        return "sin respuesta"
    return datos.split(b"\r\n")[0].decode() if datos else "cerrada"


def conexiones_paradas(binario):
    motor, puerto, datos = arrancar(binario)
    inactiva = socket.create_connection(("127.0.0.1", puerto))
    print("conexión inactiva, primera petición:", responde(inactiva))
    paradas = []
    for _ in range(1000):
        s = socket.create_connection(("127.0.0.1", puerto))
        s.sendall(b"POST /api/clientes/listar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Or")
        paradas.append(s)
    time.sleep(1)
    print("hilos con 1000 cabeceras a medias:", estado(motor.pid)["Threads"])
    time.sleep(34)
    print("hilos 35 s después:", estado(motor.pid)["Threads"])
    print("conexión inactiva, segunda petición:", responde(inactiva))
    for s in paradas:
        s.close()
    time.sleep(1)
    # The idle connection counts: 2047 more fill the bound, one more is past it.
    abiertas = [socket.create_connection(("127.0.0.1", puerto)) for _ in range(2047)]
    for s in abiertas:
        s.sendall(b"GET /api/estado HTTP/1.1\r\nHo")
    time.sleep(1)
    print("la conexión siguiente a 2048 abiertas:", responde(socket.create_connection(("127.0.0.1", puerto))))
    for s in abiertas:
        s.close()
    inactiva.close()
    parar(motor, datos)


def memoria_tras_importar(binario, filas=1_000_000):
    motor, puerto, datos = arrancar(binario)
    fichero = os.path.join(datos, "clientes.csv")
    with open(fichero, "w") as f:
        f.write("nombre;movil\n")
        f.writelines(f"Cliente {i};6{i:08d}\n" for i in range(filas))
    _, vista = post(puerto, "importar/vista_previa", json.dumps({"ruta": fichero}))
    mapeo = json.loads(vista)["mapeo"]
    antes = estado(motor.pid)["VmRSS"] / 1024
    inicio = time.monotonic()
    codigo, _ = post(puerto, "importar/aplicar", json.dumps({"ruta": fichero, "mapeo": mapeo}))
    tiempo = time.monotonic() - inicio
    justo = estado(motor.pid)
    time.sleep(5)
    luego = estado(motor.pid)["VmRSS"] / 1024
    print(f"importar {filas} filas ({codigo}, {tiempo:.1f} s): residente antes {antes:.0f} MB, "
          f"justo después {justo['VmRSS'] / 1024:.0f} MB, 5 s después {luego:.0f} MB, pico {justo['VmHWM'] / 1024:.0f} MB")
    parar(motor, datos)


if __name__ == "__main__":
    # More than 2048 descriptors, for this script and for the engine it starts.
    blando, duro = resource.getrlimit(resource.RLIMIT_NOFILE)
    if blando != resource.RLIM_INFINITY and blando < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (4096 if duro == resource.RLIM_INFINITY else min(4096, duro), duro))
    binario = sys.argv[1] if len(sys.argv) > 1 else "build/orvela"
    cuerpos_a_la_vez(binario, int(sys.argv[2]) if len(sys.argv) > 2 else 8)
    conexiones_paradas(binario)
    memoria_tras_importar(binario)
