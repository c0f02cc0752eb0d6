// The texts of dialog fields and list boxes, shared by both programs: the number a port field
// holds, the order of a sorted list box, the text of a hardware address and of an address kept
// in host order (the IP address control's value), and the shown form of text that came from
// the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/wire/mac_address.h"

namespace brisel {

// A number field's data exchange: an unsigned decimal number that fits 32 bits, blanks around
// it allowed; nullopt for anything else (empty, other characters, too large).
std::optional<std::uint32_t> parseUnsigned32(std::string_view text);

// The order of a sorted list box: without regard to case (ASCII). Used with upper_bound, a
// new item goes after the items that compare equal to it.
bool sortsBefore(std::string_view a, std::string_view b);

// "02:42:ac:11:00:14": six bytes, lower case, colons.
std::string macText(const MacAddress& mac);

// "192.168.7.1" from an address in host order (the first octet in the high byte).
std::string ipv4HostText(std::uint32_t addressHost);

// The form in which text from the network (a site name, a device's name, ID or version text,
// anything else that comes off the wire) is shown in a console line, a log line, a window or
// a list entry. Printable ASCII and valid UTF-8 stay as they are, so a plain name looks as it
// is; every other byte becomes "\xNN" (two lower-case hex digits), and the backslash itself
// becomes "\\", so the escaped form cannot be forged by the text. Escaped: the C0 controls
// (CR, LF, ESC, NUL, ...), DEL, bytes that are no valid UTF-8 (a lone continuation byte, a
// cut or overlong sequence, a surrogate, a code point above U+10FFFF), and the valid
// sequences of code points that steer a terminal or hide and reorder text: the C1 controls
// U+0080-U+009F (U+009B is a CSI), the direction marks U+061C and U+200E/U+200F, the
// zero-width characters U+200B-U+200D, the line and paragraph separators U+2028/U+2029, the
// direction embeddings and overrides U+202A-U+202E, the invisible operators and direction
// isolates U+2060-U+206F and the byte order mark U+FEFF (each byte of such a sequence as
// "\xNN"). The result holds printable ASCII and valid UTF-8 only. Only how text is shown
// changes: what is stored, compared and sent stays byte for byte.
std::string shownText(std::string_view networkText);

}  // namespace brisel
