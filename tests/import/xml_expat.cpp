// The reader's XML tokenizer against Expat: on hand-written documents for
// every rule of the XML the reader takes, and on every part of the test
// workbooks, fed whole and in chunks of many sizes, both give the same
// events or both refuse. The few documents where Expat departs from XML 1.0
// are listed apart, with what each side does.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apoyo/xml_expat.hpp"
#include "import/paquete.hpp"

namespace {

// How a document must end in both.
enum Fin { ACEPTA, RECHAZA, DANADO };

// One document and the ending that the tokenizer must give it. The expected ending is kept apart
// from the comparison with Expat because agreement alone would also pass if both parsers were
// wrong in the same way.
struct Caso {
    std::string doc;
    // The three endings map to the two flags of a reading: ACEPTA wants `acepta` set, DANADO wants
    // `danado` set, and RECHAZA wants both clear. A refusal that wrongly counts as damage
    // therefore fails too.
    Fin fin;
};

// Ways to cut a document, with the empty list meaning whole. Small sizes let a chunk end inside a
// multi-byte character, a reference or a delimiter such as `]]>`, where a parser has to carry
// state over to the next chunk. With eight lists, `comparar` parses a document sixteen times, so a
// new entry here lengthens both tests that use it.
const std::vector<std::vector<std::size_t>> TROZOS = {{}, {1}, {2}, {3}, {7}, {64}, {5, 1, 2, 11}, {4096}};

// `s` (ASCII and UTF-8 letters) in UTF-16, with or without a byte order mark.
std::string utf16(const std::string& s, bool le, bool bom) {
    std::string r;
    // Appends one 16-bit unit as two bytes. `u` must be below 0x10000, since higher bits would be
    // lost in the cast to `char`; larger code points have to be split into surrogates first.
    auto unidad = [&](std::uint32_t u) {
        const char a = static_cast<char>(u >> 8);
        const char b = static_cast<char>(u & 0xFF);
        // `a` is the high byte and `b` the low one, so little endian writes `b` first: 0xFEFF
        // comes out as FF FE, and as FE FF in big endian.
        r += le ? b : a;
        r += le ? a : b;
    };
    // The mark goes through the same lambda as the text, so its byte order matches what follows.
    if (bom) unidad(0xFEFF);
    // The loop header has no step because `i` moves by the length of the sequence just decoded.
    // The input must be whole, valid UTF-8: nothing here checks it. That is why the cases with a
    // lone surrogate or an odd byte add those bytes outside this function.
    for (std::size_t i = 0; i < s.size();) {
        // Without the cast, a platform with signed `char` would see bytes from 0x80 up as
        // negative, and they would pass the ASCII test below.
        const auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp;
        std::size_t n;
        // The lead byte gives the length of the sequence, and the mask in each branch keeps only
        // its payload bits.
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if (c < 0xE0) {
            cp = c & 0x1Fu;
            n = 2;
        } else if (c < 0xF0) {
            cp = c & 0x0Fu;
            n = 3;
        } else {
            cp = c & 0x07u;
            n = 4;
        }
        // Each continuation byte adds six bits. For C3 B1, the lead leaves 3, and 3 << 6 | 0x31
        // gives 0xF1, which is ñ.
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
        i += n;
        // Code points beyond the basic plane need two units. For 0x1F600 the offset is 0xF600: its
        // top ten bits, 0x3D, give D83D, and its low ten, 0x200, give DE00. The high surrogate
        // must be written first in either byte order.
        if (cp >= 0x10000) {
            unidad(0xD800 + ((cp - 0x10000) >> 10));
            unidad(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unidad(cp);
        }
    }
    return r;
}

// Elements nested `niveles` deep, so 2 gives `<a><a></a></a>`. The cases with 256 and 257 pin the
// depth limit from both sides: one level more turns an accepted document into a damaged one, in
// both parsers.
std::string anidado(int niveles) {
    std::string r;
    for (int i = 0; i < niveles; ++i) r += "<a>";
    for (int i = 0; i < niveles; ++i) r += "</a>";
    return r;
}

// The namespace reserved for the prefix `xml`. The cases accept binding it to that prefix and
// refuse it for another prefix or as the default namespace.
const std::string X = "http://www.w3.org/XML/1998/namespace";
// The namespace reserved for `xmlns` itself, which no document may declare, whether for a prefix
// or as the default.
const std::string XMLNS = "http://www.w3.org/2000/xmlns/";

// This table must stay below `X` and `XMLNS`: globals of one file are initialised in order, and
// the entries are built from both. Failures name a case by its index, so inserting one renumbers
// those after it. Documents with a zero byte need `std::string` with an explicit length, or they
// would end at that byte. A hex escape takes in all hex digits that follow, hence the literal
// split between `\xB1` and `a`.
const std::vector<Caso> CASOS = {
    // Declarations and encodings.
    {"<a/>", ACEPTA},
    {"<?xml version=\"1.0\"?><a/>", ACEPTA},
    {"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<a/>", ACEPTA},
    {"<?xml version='1.0' encoding='utf-8' standalone='no' ?><a/>", ACEPTA},
    {"<?xml version = \"1.1\"\tencoding\n=\n'UTF-8'?><a/>", ACEPTA},
    {"\xEF\xBB\xBF<a>\xC3\xA9</a>", ACEPTA},
    {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", ACEPTA},
    {utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a b=\"\xC3\xB1\">\xE6\x97\xA5\xF0\x9F\x98\x80</a>", true, true),
     ACEPTA},
    {utf16("<?xml version=\"1.0\" encoding=\"utf-16\"?><a>x</a>", false, true), ACEPTA},
    {utf16("<?xml version=\"1.0\" encoding=\"UTF-16BE\"?><a>x</a>", false, false), ACEPTA},
    {utf16("<?xml version=\"1.0\" encoding=\"UTF-16LE\"?><a>x</a>", true, false), ACEPTA},
    {utf16("<a>\xC3\xB1</a>", true, false), ACEPTA},
    {utf16("<a>\xC3\xB1</a>", false, true), ACEPTA},
    {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a b=\"\xE9\">\xF1\xA0\x85</a>", ACEPTA},
    {"<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><\xE1rbol>x</\xE1rbol>", ACEPTA},
    {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>", ACEPTA},
    {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?><a b='c'>d</a>", ACEPTA},
    {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?><a>\xC3\xA9</a>", RECHAZA},
    {"<?xml version=\"1.0\" encoding=\"windows-1252\"?><a/>", RECHAZA},
    {"<?xml version=\"1.0\" encoding=\"EBCDIC-US\"?><a/>", RECHAZA},
    {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", RECHAZA},
    {"<?xml version=\"1.0\" encoding=\"\"?><a/>", RECHAZA},
    {"<?xml version=\"1.0\" encoding=\"8bit\"?><a/>", RECHAZA},
    {utf16("<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", true, true), RECHAZA},
    {utf16("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", true, true), RECHAZA},
    {utf16("<?xml version=\"1.0\" encoding=\"UTF-16BE\"?><a/>", true, true), RECHAZA},
    {utf16("<a/>", true, true) + std::string("\x00\xD8", 2) + utf16(" ", true, false), RECHAZA},
    {utf16("<a>", true, true) + std::string("\x00\xDC", 2) + utf16("</a>", true, false), RECHAZA},
    {utf16("<a/>", false, true) + "x", RECHAZA},
    {"<?xml?><a/>", RECHAZA},
    {"<?xml encoding=\"UTF-8\"?><a/>", RECHAZA},
    {"<?xml version=\"1.0\" standalone=\"maybe\"?><a/>", RECHAZA},
    {"<?xml version=\"1.0\" standalone=\"yes\" encoding=\"UTF-8\"?><a/>", RECHAZA},
    {"<?xml version=\"1.0\"encoding=\"UTF-8\"?><a/>", RECHAZA},
    {"<?xml version=\"1.0\" otro=\"x\"?><a/>", RECHAZA},
    {"<?xml version=\"1.0\" encoding='UTF-8\"?><a/>", RECHAZA},
    {"<?xml version=\"1.0\"", RECHAZA},
    {" <?xml version=\"1.0\"?><a/>", RECHAZA},
    {"<a/><?xml version=\"1.0\"?>", RECHAZA},
    {"<a><?xml version=\"1.0\"?></a>", RECHAZA},
    {"<?XML version=\"1.0\"?><a/>", RECHAZA},
    {"<?xml-stylesheet href=\"a.xsl\"?><a/>", ACEPTA},
    // Elements, attributes, white space in tags.
    {"<a  b = \"1\"\n\tc='2'  ></a  >", ACEPTA},
    {"<_a.b-c1 d.e-f_9=\"\" g=\">\" h='\"' i=\"'\"/>", ACEPTA},
    {"<a\xC3\xB1o \xC3\xA9=\"1\"><\xE6\x97\xA5/></a\xC3\xB1o>", ACEPTA},
    {"<a b></a>", RECHAZA},
    {"<a b=1/>", RECHAZA},
    {"<a b=\"1\"c=\"2\"/>", RECHAZA},
    {"<a b=\"1\"/ >", RECHAZA},
    {"<a b=\"1/>", RECHAZA},
    {"<a b=\"1\" b=\"2\"/>", RECHAZA},
    {"< a/>", RECHAZA},
    {"<1a/>", RECHAZA},
    {"<-a/>", RECHAZA},
    {"<.a/>", RECHAZA},
    {"<a 1b=\"x\"/>", RECHAZA},
    {"<a\xC2\xA0/>", RECHAZA},
    {"<a\xC2\xB7/>", ACEPTA},
    {"<\xC2\xB7/>", RECHAZA},
    {"<a\xCC\x80/>", ACEPTA},
    {"<a><b></b/></a>", RECHAZA},
    {"<a>< /a>", RECHAZA},
    {"<a></a b>", RECHAZA},
    // Nesting: mismatched, unclosed, around the root.
    {"<a></b>", RECHAZA},
    {"<a><b></a></b>", RECHAZA},
    {"<a>", RECHAZA},
    {"<a><b/>", RECHAZA},
    {"<a><b>", RECHAZA},
    {"</a>", RECHAZA},
    {"", RECHAZA},
    {" \r\n\t", RECHAZA},
    {"<!--c--><?p?>", RECHAZA},
    {"\n <!--x-->\r\n<?p d?><a/>\n <?q?> <!--y-->\n", ACEPTA},
    {"<a/><b/>", RECHAZA},
    {"<a/>x", RECHAZA},
    {"<a/>&amp;", RECHAZA},
    {"<a/></a>", RECHAZA},
    {"<a/><![CDATA[x]]>", RECHAZA},
    {"x<a/>", RECHAZA},
    {"&#32;<a/>", RECHAZA},
    {"<![CDATA[x]]><a/>", RECHAZA},
    {"\xC2\xA0<a/>", RECHAZA},
    {anidado(256), ACEPTA},
    {anidado(257), DANADO},
    // Namespaces.
    {"<a xmlns=\"urn:n\" xmlns:p=\"urn:p\"><p:b p:c=\"1\" c=\"2\"/><c xmlns=\"\"><d/></c><e/></a>", ACEPTA},
    {"<p:a xmlns:p=\"urn:1\"><p:b xmlns:p=\"urn:2\"><p:c/></p:b><p:d/></p:a>", ACEPTA},
    {"<a xmlns:p=\"urn:1\" xmlns:q=\"urn:2\" p:x=\"1\" q:x=\"2\" x=\"3\"/>", ACEPTA},
    {"<a xml:lang=\"es\" xml:space=\"preserve\"/>", ACEPTA},
    {"<xml:a xmlns:xml=\"" + X + "\" xml:b=\"1\"/>", ACEPTA},
    {"<a xmlns:p=\"urn:&#x61;&amp;b  c\"><p:b/></a>", ACEPTA},
    {"<a xmlns=\"urn:n\"><b xmlns=\"urn:m\"/><c/></a>", ACEPTA},
    {"<a b:xmlns=\"1\" xmlns:b=\"urn:b\" xmlnsx=\"2\"/>", ACEPTA},
    {"<p:a/>", RECHAZA},
    {"<a p:b=\"1\"/>", RECHAZA},
    {"<a><p:b xmlns:p=\"urn:p\"/><p:c/></a>", RECHAZA},
    {"<a xmlns:p=\"urn:1\" xmlns:q=\"urn:1\" p:x=\"1\" q:x=\"2\"/>", RECHAZA},
    {"<a xmlns:p=\"urn:1\" xmlns:p=\"urn:2\"/>", RECHAZA},
    {"<a xmlns=\"urn:1\" xmlns=\"urn:2\"/>", RECHAZA},
    {"<a xmlns:p=\"\"/>", RECHAZA},
    {"<a xmlns:xml=\"urn:x\"/>", RECHAZA},
    {"<a xmlns:x=\"" + X + "\"/>", RECHAZA},
    {"<a xmlns=\"" + X + "\"/>", RECHAZA},
    {"<a xmlns:xmlns=\"urn:x\"/>", RECHAZA},
    {"<a xmlns:p=\"" + XMLNS + "\"/>", RECHAZA},
    {"<a xmlns=\"" + XMLNS + "\"/>", RECHAZA},
    {"<xmlns:a/>", RECHAZA},
    {"<a:b:c xmlns:a=\"urn:a\"/>", RECHAZA},
    {"<:a/>", RECHAZA},
    {"<a:/>", RECHAZA},
    {"<a b:=\"1\"/>", RECHAZA},
    {"<a xmlns:=\"urn:a\"/>", RECHAZA},
    // Character data, references, CDATA, line ends, normalisation.
    {"<a b=\"&lt;&gt;&amp;&apos;&quot;\">&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#x1F600;&#0065;&#x00000043;</a>", ACEPTA},
    {"<a>&#9;&#10;&#13;&#xD7FF;&#xE000;&#xFFFD;&#x10000;&#x10FFFF;&#x1FFFE;</a>", ACEPTA},
    {"<a b=\"x\ty\nz\r\nw\rv\" c=\"&#9;&#10;&#13;&#32;\"/>", ACEPTA},
    {"<a>1\r\n2\r3\n4\r\r\n</a>", ACEPTA},
    {"<a><![CDATA[1\r\n2\r]]>\r</a>", ACEPTA},
    {"<a><![CDATA[<x>&amp;]]]]><![CDATA[>]]></a>", ACEPTA},
    {"<a><![CDATA[]]></a>", ACEPTA},
    {"<a>]] > ] ]]</a>", ACEPTA},
    {"<a>Bego\xC3\xB1" "a \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \x7F \xC2\x85 \xE2\x80\xA8</a>", ACEPTA},
    {"<a><?pi x?><!-- c - d --><!----><b/>t<!--x-->u</a>", ACEPTA},
    {"<a>&</a>", RECHAZA},
    {"<a>& b</a>", RECHAZA},
    {"<a>&amp</a>", RECHAZA},
    {"<a>&foo;</a>", RECHAZA},
    {"<a>&ampx;</a>", RECHAZA},
    {"<a>&#;</a>", RECHAZA},
    {"<a>&#x;</a>", RECHAZA},
    {"<a>&#X41;</a>", RECHAZA},
    {"<a>&#x4G;</a>", RECHAZA},
    {"<a>&#0;</a>", RECHAZA},
    {"<a>&#1;</a>", RECHAZA},
    {"<a>&#xD800;</a>", RECHAZA},
    {"<a>&#xFFFE;</a>", RECHAZA},
    {"<a>&#xFFFF;</a>", RECHAZA},
    {"<a>&#x110000;</a>", RECHAZA},
    {"<a>&#99999999999999999999;</a>", RECHAZA},
    {"<a b=\"&\"/>", RECHAZA},
    {"<a b=\"&foo;\"/>", RECHAZA},
    {"<a b=\"&#0;\"/>", RECHAZA},
    {"<a b=\"<\"/>", RECHAZA},
    {"<a b=\"&#60;\">&#60;</a>", ACEPTA},
    {"<a>1 < 2</a>", RECHAZA},
    {"<a>]]></a>", RECHAZA},
    {"<a>x]]]>y</a>", RECHAZA},
    {"<a><![CDATA[x</a>", RECHAZA},
    {"<a><![CDATA x]]></a>", RECHAZA},
    {"<a><![cdata[x]]></a>", RECHAZA},
    // Comments and processing instructions.
    {"<a><!-- a -- b --></a>", RECHAZA},
    {"<a><!-- a ---></a>", RECHAZA},
    {"<a><!-- x</a>", RECHAZA},
    {"<a><!-></a>", RECHAZA},
    {"<a><?p:q x?></a>", RECHAZA},
    {"<a><?p?x?></a>", RECHAZA},
    {"<a><? p?></a>", RECHAZA},
    {"<a><?p</a>", RECHAZA},
    {"<a><!ELEMENT a ANY></a>", RECHAZA},
    {"<a><!DOCTYPE a></a>", RECHAZA},
    {"<a/><!DOCTYPE a>", RECHAZA},
    {"<!ELEMENT a ANY><a/>", RECHAZA},
    // Bytes that are not UTF-8, characters XML does not allow.
    {"<a>\xC3</a>", RECHAZA},
    {"<a>\xC3(</a>", RECHAZA},
    {"<a>\xC0\x80</a>", RECHAZA},
    {"<a>\xE0\x80\xAF</a>", RECHAZA},
    {"<a>\xED\xA0\x80</a>", RECHAZA},
    {"<a>\xF4\x90\x80\x80</a>", RECHAZA},
    {"<a>\xF8\x88\x80\x80\x80</a>", RECHAZA},
    {"<a>\xFF</a>", RECHAZA},
    {"<a>\x80</a>", RECHAZA},
    {"<a>\xEF\xBF\xBE</a>", RECHAZA},
    {"<a>\xEF\xBF\xBF</a>", RECHAZA},
    {"<a b=\"\x80\"/>", RECHAZA},
    {"<a\x80/>", RECHAZA},
    {"<a/>\xC3", RECHAZA},
    {"<a>\x01</a>", RECHAZA},
    {std::string("<a>\0</a>", 8), RECHAZA},
    {std::string("<a/>\0", 5), RECHAZA},
    {"<a b=\"\x1F\"/>", RECHAZA},
    {"<!--\x01--><a/>", RECHAZA},
    {"<a/><?p \x02?>", RECHAZA},
    {"<a><![CDATA[\x0B]]></a>", RECHAZA},
    // Document types are never accepted.
    {"<!DOCTYPE a><a/>", DANADO},
    {"<?xml version=\"1.0\"?>\n<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", DANADO},
    {"<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a/>", DANADO},
};

// Runs both parsers on the same cuts of the document and requires matching results. It does not
// say which result is right, so callers check acceptance themselves. The expectation does not stop
// the loop, so one failure still shows how the other chunk sizes behave.
void comparar(const std::string& doc, const std::string& nombre) {
    for (const auto& trozos : TROZOS) {
        const apoyo::LecturaXml mio = apoyo::con_tokenizador(doc, trozos);
        const apoyo::LecturaXml expat = apoyo::con_expat(doc, trozos);
        // The message prints just the first size of a list, so 5 stands for the mixed list and 0
        // for the whole document; the test for an empty list must come before `trozos[0]`.
        EXPECT_TRUE(apoyo::coinciden(mio, expat))
            << nombre << " en trozos de " << (trozos.empty() ? 0 : trozos[0]) << "\ntokenizador: " << apoyo::mostrar(mio)
            << "\nexpat: " << apoyo::mostrar(expat);
    }
}

// The names of the members of a zip image, from its central directory.
std::vector<std::string> miembros(const std::string& zip) {
    // Zip numbers are little endian. The casts to `unsigned char` keep a byte such as 0xFF from
    // being sign-extended and filling the upper bits of the result.
    auto n16 = [&](std::size_t i) {
        return static_cast<std::size_t>(static_cast<unsigned char>(zip[i]) | static_cast<unsigned char>(zip[i + 1]) << 8);
    };
    // The shift binds tighter than the `|`: bytes 50 4B 05 06 give 0x4B50 | 0x0605 << 16, that is
    // 0x06054B50, the signature sought below.
    auto n32 = [&](std::size_t i) { return n16(i) | n16(i + 2) << 16; };
    // The end record takes 22 bytes when it has no comment, so the search starts there and steps
    // back over a comment if there is one. The signature is the loop's one stop, so the image must
    // contain an end record.
    std::size_t fin = zip.size() - 22;
    while (n32(fin) != 0x06054b50) --fin;
    std::vector<std::string> r;
    // Offset 16 of the end record holds the start of the directory and offset 10 the number of
    // entries. These are the plain fields, so the workbooks must not depend on zip64 values.
    std::size_t p = n32(fin + 16);
    for (std::size_t k = n16(fin + 10); k > 0; --k) {
        const std::size_t n = n16(p + 28);
        r.push_back(zip.substr(p + 46, n));
        // An entry is 46 fixed bytes followed by its name, extra field and comment, and all three
        // lengths count towards the next one. A 19-byte name with no extra field or comment moves
        // `p` by 65. The lengths on the right are read before `p` changes.
        p += 46 + n + n16(p + 30) + n16(p + 32);
    }
    return r;
}

}  // namespace

TEST(XmlComoExpat, DocumentosEscritosAMano) {
    for (std::size_t i = 0; i < CASOS.size(); ++i) {
        const Caso& c = CASOS[i];
        // The document is wrapped in a made-up reading so that `mostrar` formats it for the
        // message as it does the parsers' results.
        const std::string nombre = "caso " + std::to_string(i) + ": " + apoyo::mostrar({true, false, "", {c.doc}});
        comparar(c.doc, nombre);
        const apoyo::LecturaXml mio = apoyo::con_tokenizador(c.doc);
        // `comparar` has shown that the two agree; these checks fix what they must agree on.
        EXPECT_EQ(mio.acepta, c.fin == ACEPTA) << nombre << "\n" << apoyo::mostrar(mio);
        EXPECT_EQ(mio.danado, c.fin == DANADO) << nombre << "\n" << apoyo::mostrar(mio);
        // For damage, Expat's side must raise the flag as well, and not merely refuse the
        // document.
        if (c.fin == DANADO) {
            EXPECT_TRUE(apoyo::con_expat(c.doc).danado) << nombre;
        }
    }
}

TEST(XmlComoExpat, PartesDeLosLibrosDePrueba) {
    // Found from the source path compiled into the program, so the source tree must be in place
    // when the test runs.
    const auto carpeta = std::filesystem::path(__FILE__).parent_path() / "ficheros";
    int partes = 0;
    for (const auto& f : std::filesystem::directory_iterator(carpeta)) {
        if (f.path().extension() != ".xlsx") continue;
        // Text mode on Windows would translate line ends and shift the offsets that `miembros`
        // relies on.
        std::ifstream in(f.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::string imagen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The workbook is opened a second time through the reader: names come from the raw image,
        // contents from the reader's own zip layer. A member that the reader cannot find by its
        // listed name thus fails the test.
        lector::Paquete z = lector::_abrir_zip(f.path().string());
        for (const std::string& n : miembros(imagen)) {
            if (!n.ends_with(".xml") && !n.ends_with(".rels")) continue;
            std::optional<lector::Miembro> m = lector::Miembro::abrir(z, n, 0);
            // Stops the test here, since `m` is dereferenced just below.
            ASSERT_TRUE(m.has_value()) << n;
            std::string doc;
            // `leer` returns how many bytes it put in the buffer, and 0 ends the loop. The buffer
            // is not a terminated string, so `append` needs the count.
            char b[4096];
            while (const std::size_t k = m->leer(b, sizeof b)) doc.append(b, k);
            comparar(doc, f.path().filename().string() + ":" + n);
            // Needed besides the comparison, which would also pass if both parsers refused the
            // part.
            EXPECT_TRUE(apoyo::con_tokenizador(doc).acepta) << n;
            ++partes;
        }
    }
    // Guards against a run that compares little or nothing, for instance if the folder held no
    // workbooks.
    EXPECT_GE(partes, 20);
}

// Where Expat departs from XML 1.0 (fifth edition), the tokenizer follows
// XML: a version number other than 1.x is refused, and names may hold every
// character the fifth edition allows (Expat keeps the older, narrower
// tables and no character beyond the basic plane).
TEST(XmlComoExpat, DiferenciasAdmitidas) {
    // The flag is the tokenizer's answer, and Expat's must be the opposite. In the UTF-16 entry
    // the bytes pair up, low byte first, as 003C, B561, B5B5, 00B5, 002F and 003E, so the µ is the
    // unit B5 00. In the last entry E2 81 B0 is U+2070, a character inside the basic plane that
    // the fifth edition admits in names.
    const std::vector<std::pair<std::string, bool>> casos = {
        {"<?xml version=\"2.0\"?><a/>", false},
        {"<?xml version=\"abc\"?><a/>", false},
        {"<?xml version=\"\"?><a/>", false},
        {"<?xml version=\"1.\"?><a/>", false},
        // µ, ª and º in names: Expat's Latin-1 table takes them, the fifth
        // edition does not (a fuzz input in UTF-16, its first byte left out).
        {std::string("\xff\xfe\x3c\x00\x61\xb5\xb5\xb5\xb5\x00\x2f\x00\x3e\x00", 14), false},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a\xB5 b=\"\xAA\"><\xBA/></a\xB5>", false},
        {"<a\xF0\x90\x80\x80/>", true},
        {"<\xF0\x90\x80\x80 b=\"1\"/>", true},
        {"<a \xE2\x81\xB0=\"1\"/>", true},
    };
    for (const auto& [doc, tokenizador] : casos) {
        const apoyo::LecturaXml mio = apoyo::con_tokenizador(doc);
        const apoyo::LecturaXml expat = apoyo::con_expat(doc);
        EXPECT_EQ(mio.acepta, tokenizador) << apoyo::mostrar(mio);
        // If Expat came to give the tokenizer's answer, this would fail, and the document would
        // then belong in `CASOS`.
        EXPECT_EQ(expat.acepta, !tokenizador) << apoyo::mostrar(expat);
        // The helper must recognise each difference listed here, so it and this list have to
        // change together.
        EXPECT_TRUE(apoyo::diferencia_admitida(doc, mio, expat)) << doc;
    }
}
