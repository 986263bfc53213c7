#!/usr/bin/python3
"""Makes the workbooks of this folder with real spreadsheet programs.

Run once by hand (needs python3-openpyxl, python3-xlsxwriter and
LibreOffice Calc); the files it writes are kept beside it and the tests read
them without any of these programs.
"""
import datetime
import os
import shutil
import subprocess
import tempfile

AQUI = os.path.dirname(os.path.abspath(__file__))


def openpyxl_libro():
    import openpyxl
    from openpyxl.styles import Font

    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Clientes"
    ws.append(["Nombre", "Móvil", "Alta", "Importe", "Socio", "Notas"])
    ws.append(["Begoña Martínez", 612345678, datetime.date(2024, 1, 31), 12.5, True, None])
    ws.append(["José Ñúñez", "+34 699 000 111", datetime.datetime(2023, 3, 15, 18, 30), 100, False, "cliente VIP"])
    ws.append([])
    ws.append(["Ana", 712345678, None, -3.25, None, "=1+1"])
    ws["A2"].font = Font(bold=True)
    ws2 = wb.create_sheet("Oculta")
    ws2.sheet_state = "hidden"
    ws2.append(["solo", "texto"])
    wb.save(os.path.join(AQUI, "openpyxl.xlsx"))


def xlsxwriter_libro():
    import xlsxwriter

    wb = xlsxwriter.Workbook(os.path.join(AQUI, "xlsxwriter.xlsx"))
    ws = wb.add_worksheet("Datos")
    fecha = wb.add_format({"num_format": "dd/mm/yyyy"})
    hora = wb.add_format({"num_format": "h:mm"})
    rojo = wb.add_format({"num_format": "[Red]0.00"})
    negrita = wb.add_format({"bold": True})
    ws.write_row(0, 0, ["Nombre", "Móvil", "Nacimiento", "Hora", "Saldo", "Código"])
    ws.write_rich_string(1, 0, negrita, "Luis ", "Pérez")
    ws.write_number(1, 1, 34612345678)
    ws.write_datetime(1, 2, datetime.datetime(1990, 5, 17), fecha)
    ws.write_datetime(1, 3, datetime.datetime(1899, 12, 31, 9, 45), hora)
    ws.write_number(1, 4, 1234.5, rojo)
    ws.write_string(1, 5, "007")
    ws.write_string(2, 0, "Marta")
    ws.write_number(2, 1, 1e15)
    ws.write_formula(2, 4, "=E2*2", None, 2469)
    ws.merge_range(3, 0, 3, 2, "Fusionada")
    ws.write_boolean(3, 4, True)
    ws.write_string(5, 1, "  con blancos  ")
    ws2 = wb.add_worksheet("Vacía")
    ws2.write_blank(0, 0, None)
    wb.close()


FODS = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:automatic-styles>
  <number:date-style style:name="F"><number:day number:style="long"/><number:text>/</number:text>
   <number:month number:style="long"/><number:text>/</number:text><number:year number:style="long"/></number:date-style>
  <style:style style:name="cf" style:family="table-cell" style:data-style-name="F"/>
 </office:automatic-styles>
 <office:body><office:spreadsheet>
  <table:table table:name="Resumen">
   <table:table-row><table:table-cell office:value-type="string"><text:p>Total</text:p></table:table-cell>
    <table:table-cell office:value-type="float" office:value="3"><text:p>3</text:p></table:table-cell></table:table-row>
  </table:table>
  <table:table table:name="Hoja de clientes">
   <table:table-row>
    <table:table-cell office:value-type="string"><text:p>Nombre</text:p></table:table-cell>
    <table:table-cell office:value-type="string"><text:p>Teléfono</text:p></table:table-cell>
    <table:table-cell office:value-type="string"><text:p>Fecha</text:p></table:table-cell>
    <table:table-cell office:value-type="string"><text:p>Cantidad</text:p></table:table-cell>
   </table:table-row>
   <table:table-row>
    <table:table-cell office:value-type="string"><text:p>Íñigo Ruiz</text:p></table:table-cell>
    <table:table-cell office:value-type="float" office:value="655443322"><text:p>655443322</text:p></table:table-cell>
    <table:table-cell table:style-name="cf" office:value-type="date" office:date-value="2024-02-29"><text:p>29/02/2024</text:p></table:table-cell>
    <table:table-cell office:value-type="float" office:value="0.1"><text:p>0.1</text:p></table:table-cell>
   </table:table-row>
   <table:table-row><table:table-cell table:number-columns-repeated="4"/></table:table-row>
   <table:table-row>
    <table:table-cell table:number-columns-repeated="2"/>
    <table:table-cell office:value-type="boolean" office:boolean-value="false"><text:p>FALSO</text:p></table:table-cell>
    <table:table-cell office:value-type="float" office:value="45000"><text:p>45000</text:p></table:table-cell>
   </table:table-row>
  </table:table>
 </office:spreadsheet></office:body>
</office:document>
"""


def libreoffice_libro():
    with tempfile.TemporaryDirectory() as tmp:
        fuente = os.path.join(tmp, "libreoffice.fods")
        with open(fuente, "w", encoding="utf-8") as f:
            f.write(FODS)
        perfil = "file://" + os.path.join(tmp, "perfil")
        subprocess.run(["soffice", "-env:UserInstallation=" + perfil, "--headless", "--convert-to", "xlsx",
                        "--outdir", tmp, fuente], check=True, capture_output=True)
        shutil.copy(os.path.join(tmp, "libreoffice.xlsx"), os.path.join(AQUI, "libreoffice.xlsx"))


if __name__ == "__main__":
    openpyxl_libro()
    xlsxwriter_libro()
    libreoffice_libro()
