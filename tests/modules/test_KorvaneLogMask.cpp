/*
 * Checks ProtectKorvaneLogText with tables of cases. It takes a log text and the registered
 * secrets and returns the text with secrets, keyword values and long hex or Base64 runs replaced.
 * Line breaks become blanks, and the result is cut to kKorvaneLogTextLimit UTF-16 units. Each
 * MaskCase pairs one input and its secrets with the exact expected output, and ExpectMasked runs a
 * list of them. Overlapping and nested secrets merge into one marker, letters match in any case
 * across scripts, and the length cut is applied after masking.
 */
#include "common/Utf.h"
#include "modules/SetupLog/KorvaneLogMask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

// One table row. The name only labels a failure, and an empty secrets list leaves just the
// built-in keyword, hex and Base64 rules.
struct MaskCase {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
};

// EXPECT_EQ does not stop the loop, so every row runs even after one fails, and the streamed name
// shows which row broke.
void ExpectMasked(const std::vector<MaskCase>& cases) {
    for (const MaskCase& c : cases) {
        EXPECT_EQ(ProtectKorvaneLogText(c.text, c.secrets), c.expected) << c.name;
    }
}

TEST(ProtectKorvaneLogText, RegisteredSecrets) {
    // Matches that overlap or nest collapse into a single [SECRET] over the union of their spans,
    // whatever the registration order. In "abcd1efg!" the spans 0-4 of abcd1 and 3-7 of d1efg join
    // into 0-7, leaving only "!". Dashes, blanks and line breaks between characters are skipped
    // while matching, so "AB-CD1 EFG9" still matches abcd1efg9. Occurrences that only touch, as in
    // k9k9, stay two markers.
    ExpectMasked({
        {"plain text stays", "Pobieranie zakonczone.", {"Hunter2"}, "Pobieranie zakonczone."},
        {"every letter case", "HUNTER2 i hunter2 i Hunter2", {"Hunter2"}, "[SECRET] i [SECRET] i [SECRET]"},
        {"Polish letters in any case", "haslo ZAŻÓŁĆ7 podane", {"zażółć7"}, "haslo [SECRET] podane"},
        {"longer secret containing a shorter one is masked whole", "x abc1def2 y abc1", {"abc1", "abc1def2"},
         "x [SECRET] y [SECRET]"},
        {"order of registration does not matter", "x abc1def2 y abc1", {"abc1def2", "abc1"},
         "x [SECRET] y [SECRET]"},
        {"overlapping secrets leave no tail", "abcd1efg!", {"abcd1", "d1efg"}, "[SECRET]!"},
        {"overlapping the other way round", "abcd1efg!", {"d1efg", "abcd1"}, "[SECRET]!"},
        {"a secret inside another keeps the outer end", "x abcd1efg9 y", {"abcd1efg9", "d1e"}, "x [SECRET] y"},
        {"the inner secret registered first", "x abcd1efg9 y", {"d1e", "abcd1efg9"}, "x [SECRET] y"},
        {"an inner secret at the start of the outer one", "x abcd1efg9 y", {"abcd1efg9", "abc"}, "x [SECRET] y"},
        {"three secrets in a chain", "q ab1cd2ef3 q", {"ab1c", "cd2e", "2ef3"}, "q [SECRET] q"},
        {"an inner secret also standing alone", "d1e abcd1efg9 d1e", {"abcd1efg9", "d1e"},
         "[SECRET] [SECRET] [SECRET]"},
        {"nested inside a grouped key", "kod AB-CD1 EFG9.", {"abcd1efg9", "d1e"}, "kod [SECRET]."},
        {"a secret overlapping itself", "aa1aa1aa.", {"aa1aa"}, "[SECRET]."},
        {"neighbouring occurrences stay apart", "k9k9", {"k9"}, "[SECRET][SECRET]"},
        {"school key registered as typed, logged normalised", "kod ABCDE12345FGHIJ67890KLMNO.",
         {"abcde-12345 fghij-67890-klmno"}, "kod [SECRET]."},
        {"school key registered normalised, logged as typed", "kod abcde-12345 fghij-67890-klmno.",
         {"ABCDE12345FGHIJ67890KLMNO"}, "kod [SECRET]."},
        {"characters of regular expressions are literal", "a.b*c(1 axbbc(1", {"a.b*c(1"}, "[SECRET] axbbc(1"},
        {"a secret split by a line break", "ab12\r\ncd", {"ab12cd"}, "[SECRET]"},
        {"a secret holding a line break", "ab12\ncd", {"ab12\ncd"}, "[SECRET]"},
        {"empty secret is ignored", "abc", {""}, "abc"},
        {"secret and keyword together", "password: hunter2", {"hunter2"}, "password=[SECRET]"},
    });
}

// Greek and Cyrillic capitals fold to their small letters, the first and the
// last of each run and the letters outside the runs too; letters of one
// script never stand for look-alikes of another.
TEST(ProtectKorvaneLogText, GreekAndCyrillicInAnyLetterCase) {
    // Final sigma ς is folded like σ, so ΚΟΣΜΟς2 and κοσμοσ2 count as the same secret.
    ExpectMasked({
        {"Greek capitals", "klucz ΑΒΓΔΕ7 koniec", {"αβγδε7"}, "klucz [SECRET] koniec"},
        {"Greek small letters against a capital secret", "klucz αβγδε7 koniec", {"ΑΒΓΔΕ7"}, "klucz [SECRET] koniec"},
        {"last Greek capitals", "x ΧΨΩΪΫ1 y", {"χψωϊϋ1"}, "x [SECRET] y"},
        {"final sigma is a sigma", "x ΚΟΣΜΟΣ2 y", {"κοσμος2"}, "x [SECRET] y"},
        {"sigma against a final sigma", "x κοσμοσ2 y", {"ΚΟΣΜΟς2"}, "x [SECRET] y"},
        {"Cyrillic capitals", "hasło ПАРОЛЬ9 podane", {"пароль9"}, "hasło [SECRET] podane"},
        {"first and last Cyrillic capitals", "x АБЮЯ3 y", {"абюя3"}, "x [SECRET] y"},
        {"Cyrillic capitals with marks", "x ЀЁЂЏ4 y", {"ѐёђџ4"}, "x [SECRET] y"},
        {"Cyrillic small letters against capitals", "x ёжик5 y", {"ЁЖИК5"}, "x [SECRET] y"},
        {"Latin letters are not Cyrillic look-alikes", "x AKOP6 y", {"акор6"}, "x AKOP6 y"},
        {"Greek letters are not Latin look-alikes", "x ABE7 y", {"αβε7"}, "x ABE7 y"},
        {"different Cyrillic letters stay", "x ПАРОЛЬ9 y", {"пароль8"}, "x ПАРОЛЬ9 y"},
    });
}

TEST(ProtectKorvaneLogText, KeywordsHexAndBase64) {
    // Sixty-four hex digits standing as a word of their own, so the whole run is expected to turn
    // into one [REDACTED].
    const std::string hash64 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    // The trailing == padding is swallowed by the same [REDACTED]. substr(1) leaves a 39-character
    // run, which falls under the threshold and stays.
    const std::string base64of40 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVowMTIz";  // 40 characters
    // Keyword values lose the blanks around the sign and are written as keyword=[SECRET] up to the
    // next blank. A keyword with no : or = keeps its value. Hex runs need at least 32 digits and
    // must not be glued to a letter in front. "a\r\nb" gives two blanks because \r and \n are
    // replaced one by one. Undecodable bytes become U+FFFD (EF BF BD) and still count as a value
    // after password=.
    ExpectMasked({
        {"password", "password: abc123 dalej", {}, "password=[SECRET] dalej"},
        {"haslo", "HASLO=tajne", {}, "HASLO=[SECRET]"},
        {"pin with blanks", "Pin = 1234 dalej", {}, "Pin=[SECRET] dalej"},
        {"secret", "secret:xyz", {}, "secret=[SECRET]"},
        {"token", "Token=eyJhbGc", {}, "Token=[SECRET]"},
        {"privatekey", "PrivateKey: k1", {}, "PrivateKey=[SECRET]"},
        {"api_key", "api_key=k1", {}, "api_key=[SECRET]"},
        {"api-key", "API-KEY: k1", {}, "API-KEY=[SECRET]"},
        {"apikey", "apikey=k1", {}, "apikey=[SECRET]"},
        {"value of Polish letters", "haslo=żółw1 dalej", {}, "haslo=[SECRET] dalej"},
        {"Unicode blank before the sign", "PIN\u2003= 1234", {}, "PIN=[SECRET]"},
        {"keyword without a value sign", "Podaj PIN 1234.", {}, "Podaj PIN 1234."},
        {"64-digit hash", "sha256 " + hash64 + " ok", {}, "sha256 [REDACTED] ok"},
        {"32 upper-case hex digits", "id 0123456789ABCDEF0123456789ABCDEF.", {}, "id [REDACTED]."},
        {"31 hex digits stay", "id 0123456789abcdef0123456789abcde.", {}, "id 0123456789abcdef0123456789abcde."},
        {"hex run inside a word stays", "x0123456789abcdef0123456789abcdef", {}, "x0123456789abcdef0123456789abcdef"},
        {"Base64 run of 40 with padding", "blob " + base64of40 + "== end", {}, "blob [REDACTED] end"},
        {"Base64 run of 39 stays", "blob " + base64of40.substr(1) + " end", {}, "blob " + base64of40.substr(1) + " end"},
        {"line breaks become blanks", "a\r\nb\nc\rd", {}, "a  b c d"},
        {"invalid UTF-8 does not shield a value", "password=\xff\xfe", {}, "password=[SECRET]"},
        {"invalid UTF-8 becomes U+FFFD", "a\xff" "b", {}, "a\xEF\xBF\xBD" "b"},
    });
}

TEST(ProtectKorvaneLogText, CutsToFifteenHundredUtf16Units) {
    // ASCII only, so bytes, characters and UTF-16 units coincide. Seven-byte steps stop at 715 × 7
    // = 5005 bytes, which resize trims back to 5000.
    std::string multiline;
    while (multiline.size() < 5000) {
        multiline += "krok.\r\n";
    }
    multiline.resize(5000);
    // Since the text is ASCII, the expected result is simply the first kKorvaneLogTextLimit bytes,
    // with each \r and \n turned into a blank.
    std::string expectedMultiline = multiline.substr(0, kKorvaneLogTextLimit);
    for (char& c : expectedMultiline) {
        c = (c == '\r' || c == '\n') ? ' ' : c;
    }

    // 1499 dots plus "ą" is exactly 1500 units, so the "z" is cut. An emoji is a surrogate pair of
    // two units that would end at 1501, so it is dropped whole rather than split.
    const std::string dots(1499, '.');
    const std::string exact(1500, '.');
    // In the last row, 1495 dots and a blank take 1496 units, and the 8-character [SECRET] marker
    // is then cut after 4 characters, giving "[SEC".
    ExpectMasked({
        {"5000 characters with line breaks", multiline, {}, expectedMultiline},
        {"exactly the limit", exact, {}, exact},
        {"two-byte character ending at the limit", dots + "ą" + "z", {}, dots + "ą"},
        {"surrogate pair across the limit is dropped whole", dots + "\xF0\x9F\x98\x80", {}, dots},
        {"the limit applies after masking", std::string(1495, '.') + " Hunter2", {"hunter2"},
         std::string(1495, '.') + " [SEC"},
    });
    // Checks the cut apart from the table: the result is measured in UTF-16 units, and no line
    // break may survive anywhere in it.
    const std::string cut = ProtectKorvaneLogText(multiline, {});
    EXPECT_EQ(Utf16Length(cut), kKorvaneLogTextLimit);
    EXPECT_EQ(cut.find_first_of("\r\n"), std::string::npos);
}

}  // namespace
}  // namespace korvane
