#include "platform/wayland/evdev_decoder.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QRegularExpression>

#include <cstdlib>

#include <dlfcn.h>

#include <xkbcommon/xkbcommon.h>

namespace tavrix::platform::wayland {

namespace {

constexpr const char *kXkbLibrary = "libxkbcommon.so.0";
constexpr int kLocaledTimeoutMs = 1000;

// Everything the translator calls, resolved by name; the types follow the system header.
struct XkbApi {
    bool ok = false;
    std::string error;
    decltype(&::xkb_context_new) context_new = nullptr;
    decltype(&::xkb_context_unref) context_unref = nullptr;
    decltype(&::xkb_keymap_new_from_names) keymap_new_from_names = nullptr;
    decltype(&::xkb_keymap_unref) keymap_unref = nullptr;
    decltype(&::xkb_keymap_mod_get_index) keymap_mod_get_index = nullptr;
    decltype(&::xkb_keymap_key_get_syms_by_level) keymap_key_get_syms_by_level = nullptr;
    decltype(&::xkb_state_new) state_new = nullptr;
    decltype(&::xkb_state_unref) state_unref = nullptr;
    decltype(&::xkb_state_update_key) state_update_key = nullptr;
    decltype(&::xkb_state_update_mask) state_update_mask = nullptr;
    decltype(&::xkb_state_serialize_mods) state_serialize_mods = nullptr;
    decltype(&::xkb_state_serialize_layout) state_serialize_layout = nullptr;
    decltype(&::xkb_state_key_get_one_sym) state_key_get_one_sym = nullptr;
    decltype(&::xkb_keysym_to_utf32) keysym_to_utf32 = nullptr;
};

// Opened once and never closed: keymaps may outlive any one listener.
const XkbApi &xkb_api() {
    static const XkbApi api = [] {
        XkbApi a;
        void *handle = dlopen(kXkbLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *detail = dlerror();
            a.error = std::string(kXkbLibrary) + " could not be loaded (package libxkbcommon0)" +
                      (detail ? std::string(": ") + detail : "");
            return a;
        }
        bool all = true;
        auto get = [&](auto *slot, const char *name) {
            *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(dlsym(handle, name));
            if (!*slot && all) {
                all = false;
                a.error = std::string("the function ") + name + " is missing from " + kXkbLibrary;
            }
        };
        get(&a.context_new, "xkb_context_new");
        get(&a.context_unref, "xkb_context_unref");
        get(&a.keymap_new_from_names, "xkb_keymap_new_from_names");
        get(&a.keymap_unref, "xkb_keymap_unref");
        get(&a.keymap_mod_get_index, "xkb_keymap_mod_get_index");
        get(&a.keymap_key_get_syms_by_level, "xkb_keymap_key_get_syms_by_level");
        get(&a.state_new, "xkb_state_new");
        get(&a.state_unref, "xkb_state_unref");
        get(&a.state_update_key, "xkb_state_update_key");
        get(&a.state_update_mask, "xkb_state_update_mask");
        get(&a.state_serialize_mods, "xkb_state_serialize_mods");
        get(&a.state_serialize_layout, "xkb_state_serialize_layout");
        get(&a.state_key_get_one_sym, "xkb_state_key_get_one_sym");
        get(&a.keysym_to_utf32, "xkb_keysym_to_utf32");
        a.ok = all;
        return a;
    }();
    return api;
}

bool is_modifier_keysym(xkb_keysym_t sym) {
    // Shift_L..Hyper_R, the ISO lock/latch/level/group keys, Mode_switch and Num_Lock.
    return (sym >= XKB_KEY_Shift_L && sym <= XKB_KEY_Hyper_R) ||
           (sym >= XKB_KEY_ISO_Lock && sym <= XKB_KEY_ISO_Level5_Lock) || sym == XKB_KEY_Mode_switch ||
           sym == XKB_KEY_Num_Lock;
}

char32_t printable(uint32_t u) {
    const bool control = u < 0x20 || (u >= 0x7f && u < 0xa0);
    return control ? 0 : static_cast<char32_t>(u);
}

class XkbTranslator final : public KeyTranslator {
public:
    XkbTranslator(const XkbApi &x, xkb_context *context, xkb_keymap *keymap)
        : x_(x), context_(context), keymap_(keymap), state_(x.state_new(keymap)), scratch_(x.state_new(keymap)) {
        shift_mask_ = mask_of(XKB_MOD_NAME_SHIFT);
        lock_mask_ = mask_of(XKB_MOD_NAME_CAPS);
    }
    ~XkbTranslator() override {
        if (scratch_)
            x_.state_unref(scratch_);
        if (state_)
            x_.state_unref(state_);
        x_.keymap_unref(keymap_);
        x_.context_unref(context_);
    }

    bool ok() const { return state_ && scratch_; }

    void update(unsigned evdev_code, bool down) override {
        x_.state_update_key(state_, evdev_code + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    }

    KeyIdentity identify(unsigned evdev_code) const override {
        KeyIdentity key;
        key.code = EvdevDecoder::key_code(evdev_code);
        const xkb_keycode_t code = evdev_code + 8;
        if (evdev_code == KEY_LEFTSHIFT) {
            key.special = KeyIdentity::Special::LeftShift;
            return key;
        }
        if (evdev_code == KEY_RIGHTSHIFT) {
            key.special = KeyIdentity::Special::RightShift;
            return key;
        }
        const xkb_layout_index_t layout = x_.state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE);
        const xkb_keysym_t *syms = nullptr;
        int count = x_.keymap_key_get_syms_by_level(keymap_, code, layout, 0, &syms);
        if (count <= 0 && layout != 0)
            count = x_.keymap_key_get_syms_by_level(keymap_, code, 0, 0, &syms);
        if (count > 0 && is_modifier_keysym(syms[0])) {
            key.special = KeyIdentity::Special::Other;
            return key;
        }
        // Only Shift and Caps Lock pick the level, as when typing; Ctrl+Q still carries "q".
        const xkb_mod_mask_t depressed = x_.state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED) & shift_mask_;
        const xkb_mod_mask_t latched = x_.state_serialize_mods(state_, XKB_STATE_MODS_LATCHED) & shift_mask_;
        const xkb_mod_mask_t locked = x_.state_serialize_mods(state_, XKB_STATE_MODS_LOCKED) & lock_mask_;
        x_.state_update_mask(scratch_, depressed, latched, locked, 0, 0, layout);
        key.character = printable(x_.keysym_to_utf32(x_.state_key_get_one_sym(scratch_, code)));
        return key;
    }

private:
    xkb_mod_mask_t mask_of(const char *name) const {
        const xkb_mod_index_t index = x_.keymap_mod_get_index(keymap_, name);
        return index == XKB_MOD_INVALID ? 0 : (xkb_mod_mask_t(1) << index);
    }

    const XkbApi &x_;
    xkb_context *context_;
    xkb_keymap *keymap_;
    xkb_state *state_;
    xkb_state *scratch_;  // Shift and Caps Lock alone, for the character
    xkb_mod_mask_t shift_mask_ = 0;
    xkb_mod_mask_t lock_mask_ = 0;
};

class UsLetterTranslator final : public KeyTranslator {
public:
    void update(unsigned evdev_code, bool down) override {
        if (evdev_code == KEY_LEFTSHIFT)
            left_shift_ = down;
        else if (evdev_code == KEY_RIGHTSHIFT)
            right_shift_ = down;
        else if (evdev_code == KEY_CAPSLOCK && down)
            caps_ = !caps_;
    }

    KeyIdentity identify(unsigned evdev_code) const override {
        KeyIdentity key;
        key.code = EvdevDecoder::key_code(evdev_code);
        switch (evdev_code) {
        case KEY_LEFTSHIFT: key.special = KeyIdentity::Special::LeftShift; return key;
        case KEY_RIGHTSHIFT: key.special = KeyIdentity::Special::RightShift; return key;
        case KEY_LEFTCTRL: case KEY_RIGHTCTRL: case KEY_LEFTALT: case KEY_RIGHTALT:
        case KEY_LEFTMETA: case KEY_RIGHTMETA: case KEY_CAPSLOCK: case KEY_NUMLOCK:
            key.special = KeyIdentity::Special::Other;
            return key;
        default: break;
        }
        const char letter = letter_of(evdev_code);
        if (letter) {
            const bool upper = (left_shift_ || right_shift_) != caps_;
            key.character = static_cast<char32_t>(upper ? letter - 32 : letter);
        }
        return key;
    }

private:
    static char letter_of(unsigned code) {
        static const char *const rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
        static const unsigned starts[] = {KEY_Q, KEY_A, KEY_Z};
        for (int row = 0; row < 3; ++row) {
            const std::string letters = rows[row];
            if (code >= starts[row] && code < starts[row] + letters.size())
                return letters[code - starts[row]];
        }
        return 0;
    }

    bool left_shift_ = false;
    bool right_shift_ = false;
    bool caps_ = false;
};

std::string env(const char *name) {
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// systemd-localed's X11 keyboard settings over the system bus, bounded.
bool names_from_localed(XkbNames *names) {
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, "tavrix-localed-probe");
    bool found = false;
    if (bus.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.locale1", "/org/freedesktop/locale1",
                                                           "org.freedesktop.DBus.Properties", "GetAll");
        call << QString("org.freedesktop.locale1");
        const QDBusMessage reply = bus.call(call, QDBus::Block, kLocaledTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            const QVariantMap props = qdbus_cast<QVariantMap>(reply.arguments().first());
            names->layout = props.value("X11Layout").toString().toStdString();
            names->model = props.value("X11Model").toString().toStdString();
            names->variant = props.value("X11Variant").toString().toStdString();
            names->options = props.value("X11Options").toString().toStdString();
            found = !names->layout.empty();
        }
    }
    QDBusConnection::disconnectFromBus("tavrix-localed-probe");
    return found;
}

bool names_from_default_keyboard(XkbNames *names) {
    QFile file("/etc/default/keyboard");
    if (!file.open(QIODevice::ReadOnly))
        return false;
    static const QRegularExpression line(R"re(^\s*(XKB\w+)\s*=\s*"?([^"\n]*)"?\s*$)re");
    for (const QByteArray &raw : file.readAll().split('\n')) {
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(raw));
        if (!m.hasMatch())
            continue;
        const std::string value = m.captured(2).trimmed().toStdString();
        if (m.captured(1) == "XKBLAYOUT")
            names->layout = value;
        else if (m.captured(1) == "XKBMODEL")
            names->model = value;
        else if (m.captured(1) == "XKBVARIANT")
            names->variant = value;
        else if (m.captured(1) == "XKBOPTIONS")
            names->options = value;
    }
    return !names->layout.empty();
}

const char *or_null(const std::string &s) {
    return s.empty() ? nullptr : s.c_str();
}

} // namespace

XkbNames session_xkb_names(std::string *source) {
    XkbNames names;
    if (!env("XKB_DEFAULT_LAYOUT").empty()) {
        names.rules = env("XKB_DEFAULT_RULES");
        names.model = env("XKB_DEFAULT_MODEL");
        names.layout = env("XKB_DEFAULT_LAYOUT");
        names.variant = env("XKB_DEFAULT_VARIANT");
        names.options = env("XKB_DEFAULT_OPTIONS");
        if (source)
            *source = "XKB_DEFAULT_LAYOUT";
        return names;
    }
    if (names_from_localed(&names)) {
        if (source)
            *source = "org.freedesktop.locale1";
        return names;
    }
    names = XkbNames();
    if (names_from_default_keyboard(&names)) {
        if (source)
            *source = "/etc/default/keyboard";
        return names;
    }
    names = XkbNames();
    names.layout = "us";
    if (source)
        *source = "默认";
    return names;
}

bool xkb_library_loadable(std::string *why) {
    const XkbApi &x = xkb_api();
    if (!x.ok && why)
        *why = x.error;
    return x.ok;
}

std::unique_ptr<KeyTranslator> make_xkb_translator(const XkbNames &names, std::string *why) {
    const XkbApi &x = xkb_api();
    if (!x.ok) {
        if (why)
            *why = x.error;
        return nullptr;
    }
    // The names are given in full; nothing more is taken from the environment.
    xkb_context *context = x.context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!context) {
        if (why)
            *why = "xkb_context_new failed";
        return nullptr;
    }
    const xkb_rule_names rule_names = {or_null(names.rules), or_null(names.model), or_null(names.layout),
                                       or_null(names.variant), or_null(names.options)};
    xkb_keymap *keymap = x.keymap_new_from_names(context, &rule_names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        x.context_unref(context);
        if (why)
            *why = "the keyboard layout \"" + names.layout + "\" (variant \"" + names.variant +
                   "\") does not compile";
        return nullptr;
    }
    auto translator = std::make_unique<XkbTranslator>(x, context, keymap);
    if (!translator->ok()) {
        if (why)
            *why = "xkb_state_new failed";
        return nullptr;
    }
    return translator;
}

std::unique_ptr<KeyTranslator> make_us_letter_translator() {
    return std::make_unique<UsLetterTranslator>();
}

EvdevDecoder::EvdevDecoder(std::unique_ptr<KeyTranslator> translator)
    : translator_(translator ? std::move(translator) : make_us_letter_translator()) {}

std::vector<KeyReport> EvdevDecoder::feed(int device, const input_event &event) {
    std::vector<KeyReport> out;
    if (event.type != EV_KEY || event.code >= KEY_CNT)
        return out;
    const unsigned code = event.code;
    // Mouse and joystick buttons share EV_KEY; they are no keys of a keyboard.
    if (code >= BTN_MISC && code < KEY_OK)
        return out;
    std::set<unsigned> &held = held_by_device_[device];
    if (event.value == 1) {
        if (!held.insert(code).second)
            return out;  // a second press without a release (lost events): not reported again
        if (holders_[code]++ > 0)
            return out;  // another keyboard already holds it
        // The character is read before the key changes the state: Shift's own press carries none.
        out.push_back({true, translator_->identify(code)});
        translator_->update(code, true);
        return out;
    }
    if (event.value == 0)
        return release(device, code);
    return out;  // 2: auto-repeat of a held key
}

std::vector<KeyReport> EvdevDecoder::release(int device, unsigned code) {
    std::vector<KeyReport> out;
    std::set<unsigned> &held = held_by_device_[device];
    if (held.erase(code) == 0)
        return out;  // released before we saw it pressed, e.g. held when the keyboard was opened
    auto it = holders_.find(code);
    if (it == holders_.end() || --it->second > 0)
        return out;
    holders_.erase(it);
    out.push_back({false, translator_->identify(code)});
    translator_->update(code, false);
    return out;
}

std::vector<KeyReport> EvdevDecoder::device_removed(int device) {
    std::vector<KeyReport> out;
    auto it = held_by_device_.find(device);
    if (it == held_by_device_.end())
        return out;
    const std::set<unsigned> held = it->second;
    for (unsigned code : held) {
        std::vector<KeyReport> released = release(device, code);
        out.insert(out.end(), released.begin(), released.end());
    }
    held_by_device_.erase(device);
    return out;
}

std::vector<KeyReport> decode_stream(std::unique_ptr<KeyTranslator> translator,
                                     const std::vector<DeviceEvent> &stream) {
    EvdevDecoder decoder(std::move(translator));
    std::vector<KeyReport> out;
    for (const DeviceEvent &item : stream) {
        std::vector<KeyReport> reports =
            item.removed ? decoder.device_removed(item.device) : decoder.feed(item.device, item.event);
        out.insert(out.end(), reports.begin(), reports.end());
    }
    return out;
}

} // namespace tavrix::platform::wayland
