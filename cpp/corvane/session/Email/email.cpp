// corvane.session.Email: the mail client object.
//
// One Email object holds a mail host, an SMTP port and one set of login credentials, and talks to
// mail servers through the standard library: send (STARTTLS, failures logged and swallowed),
// send2 (implicit TLS, failures raised), sendmail (plain SMTP on the client's default port),
// receive (IMAP fetch of one message) and forward (IMAP fetch, rewritten From/To, STARTTLS send).
//
// The modules the class uses are module globals (smtplib, imaplib, email, ssl, os, MIMEText,
// MIMEMultipart, logger), looked up when each call runs, so an application or a test may replace
// either the global or an attribute of the standard module. Credentials never reach a log.
#include "args.hpp"
#include "kit.hpp"
#include "members.hpp"
#include "module_state.hpp"

#include <exception>

namespace py = pybind11;
using namespace kit::pyops;

namespace {

constexpr const char* kModule = "corvane.session.Email";
constexpr const char* kDefaultServer = "localhost";
constexpr const char* kCredentialsError =
    "Email requires SMTP credentials: pass user/password or set CORVANE_EMAIL_USER / CORVANE_EMAIL_PASSWORD "
    "environment variables";

// The module: its globals are read from the module in use, when each call runs.
constinit kit::ModuleState this_module{kModule};

// self.<name>, read afresh at each use.
py::object field(py::handle self, const char* name) { return get_attr(self, name); }

// obj.method(*args) with the method looked up now.
py::object call(py::handle obj, const char* method, std::initializer_list<py::handle> args = {}) {
    return call_method(obj, literal(method), args);
}

// os.environ.get(name)
py::object env(const char* name) {
    return get(get_attr(this_module.global("os"), "environ"), py::str(name));
}

// ";".join(tos)
py::object joined(py::handle tos) { return call(py::str(";"), "join", {tos}); }

// A single address text stands for a list of that one address.
py::object as_recipients(py::object tos) {
    if (PyUnicode_Check(tos.ptr())) {
        py::list one;
        one.append(tos);
        return one;
    }
    return tos;
}

// ---- constructor ----

constexpr kit::Signature kInit{"self, user=None, password=None, server=None, port=587"};
py::object construct(kit::Call& c) {
    auto [self, user, password, server, port] = kit::args<kInit, "self", "user", "password", "server", "port">(c);

    if (!truth(server)) {
        server = env("CORVANE_EMAIL_SERVER");
        if (server.is_none()) server = py::str(kDefaultServer);
    }
    set_attr(self, "server", server);
    set_attr(self, "port", port);
    set_attr(self, "user", truth(user) ? user : env("CORVANE_EMAIL_USER"));
    set_attr(self, "password", truth(password) ? password : env("CORVANE_EMAIL_PASSWORD"));
    if (!truth(field(self, "user")) || !truth(field(self, "password"))) kit::raise(PyExc_ValueError, kCredentialsError);
    return py::none();
}

// ---- send2: implicit TLS, every failure raised ----

constexpr kit::Signature kSend2{"self, subject, me, tos, message_body, html_body=None"};
py::object send2(kit::Call& c) {
    auto [self, subject, me, given, body, html] =
        kit::args<kSend2, "self", "subject", "me", "tos", "message_body", "html_body">(c);
    py::object tos = as_recipients(given);

    py::object msg = this_module.global("MIMEMultipart")("alternative");
    set_item(msg, py::str("Subject"), subject);
    set_item(msg, py::str("From"), me);
    set_item(msg, py::str("To"), joined(tos));
    call(msg, "attach", {this_module.global("MIMEText")(body, "plain")});
    if (truth(html)) call(msg, "attach", {this_module.global("MIMEText")(html, "html")});

    py::object port = field(self, "port");
    if (port.is_none() || compare(port, py::int_(587), Py_EQ)) port = py::int_(465);
    py::object context = call(this_module.global("ssl"), "create_default_context");
    py::object client =
        get_attr(this_module.global("smtplib"), "SMTP_SSL")(field(self, "server"), port, py::arg("context") = context);

    // with client as conn: ...
    py::object exit = get_attr(reinterpret_cast<PyObject*>(Py_TYPE(client.ptr())), "__exit__");
    py::object conn = get_attr(reinterpret_cast<PyObject*>(Py_TYPE(client.ptr())), "__enter__")(client);
    py::object failure;
    try {
        call(conn, "login", {field(self, "user"), field(self, "password")});
        py::object text = call(msg, "as_string");
        call(conn, "sendmail", {me, tos, text});
    } catch (py::error_already_set& e) {
        failure = kit::exc_value(e);
    }
    if (failure) {
        py::object swallow;
        {
            kit::Handling h(failure);
            swallow = exit(client, py::type::of(failure), failure, get_attr(failure, "__traceback__"));
        }
        if (!truth(swallow)) kit::raise_obj(failure);
        return py::none();
    }
    exit(client, py::none(), py::none(), py::none());
    return py::none();
}

// ---- send: STARTTLS, failures of the exchange logged and swallowed ----

constexpr kit::Signature kSend{"self, subject, me, tos, message"};
py::object send(kit::Call& c) {
    auto [self, subject, me, given, message] = kit::args<kSend, "self", "subject", "me", "tos", "message">(c);
    py::object tos = as_recipients(given);

    py::object conn;
    std::exception_ptr interrupted;
    try {
        conn = get_attr(this_module.global("smtplib"), "SMTP")(field(self, "server"), field(self, "port"));
        call(conn, "ehlo");
        call(conn, "starttls");
        call(conn, "login", {field(self, "user"), field(self, "password")});
        py::object msg = this_module.global("MIMEText")(message);
        set_item(msg, py::str("Subject"), subject);
        set_item(msg, py::str("From"), me);
        set_item(msg, py::str("To"), joined(tos));
        py::object text = call(msg, "as_string");
        call(conn, "sendmail", {me, tos, text});
    } catch (...) {
        try {
            py::object failure = kit::caught_exception();
            kit::Handling h(failure);
            get_attr(this_module.logger(), "exception")("Error sending email using server:%s port:%s",
                                                        field(self, "server"), field(self, "port"));
        } catch (...) {
            // not of the Exception kind (or the logging itself failed): it goes on to the
            // caller, after the QUIT below
            interrupted = std::current_exception();
        }
    }
    if (conn) call(conn, "quit");
    if (interrupted) std::rethrow_exception(interrupted);
    return py::none();
}

// ---- sendmail: plain SMTP, the message as given ----

constexpr kit::Signature kSendmail{"self, recipients, sender, message"};
py::object sendmail(kit::Call& c) {
    auto [self, recipients, sender, message] = kit::args<kSendmail, "self", "recipients", "sender", "message">(c);
    py::object conn = get_attr(this_module.global("smtplib"), "SMTP")(field(self, "server"));
    call(conn, "login", {field(self, "user"), field(self, "password")});
    call(conn, "sendmail", {sender, recipients, message});
    // no QUIT: the connection ends when the client object is released
    return py::none();
}

// ---- IMAP ----

constexpr kit::Signature kReceive{"self, folder, msgid"};
py::object receive(kit::Call& c) {
    auto [self, folder, msgid] = kit::args<kReceive, "self", "folder", "msgid">(c);
    py::object mail = get_attr(this_module.global("imaplib"), "IMAP4")(field(self, "server"));
    call(mail, "login", {field(self, "user"), field(self, "password")});
    call(mail, "select", {folder});
    py::object answer = call(mail, "fetch", {msgid, py::str("(RFC822)")});
    py::object data = get_item(answer, py::int_(1));
    // The message is the literal of the first data entry, a (prefix, octets) pair. An answer
    // without one (a refused fetch answers with its status text, an empty one with None) holds
    // no message: that is the client's error, not a result.
    py::object entry = get_item(data, py::int_(0));
    if (!PyTuple_Check(entry.ptr()))
        kit::raise_obj(get_attr(mail, "error")(
            call(py::str("FETCH command error: {} {}"), "format", {get_item(answer, py::int_(0)), data})));
    py::object raw = get_item(entry, py::int_(1));
    call(mail, "close");
    call(mail, "logout");
    return raw;
}

constexpr kit::Signature kForward{"self, folder, msgid, from_addr, to_addr"};
py::object forward(kit::Call& c) {
    auto [self, folder, msgid, from_addr, to_addr] =
        kit::args<kForward, "self", "folder", "msgid", "from_addr", "to_addr">(c);

    py::object raw = call(self, "receive", {folder, msgid});
    py::object msg = call(this_module.global("email"), "message_from_bytes", {raw});
    call(msg, "replace_header", {py::str("From"), from_addr});
    call(msg, "replace_header", {py::str("To"), to_addr});

    // The message as text; when the text rendering cannot carry the octets as ASCII (an 8-bit
    // body without a declared character set), the stored octets go out as they are, with the
    // same unfolded headers and the CRLF line ends of the wire.
    py::object text = call(msg, "as_string");
    if (!PyUnicode_IS_ASCII(text.ptr())) {
        py::object policy = get_attr(get_attr(msg, "policy"), "clone")(py::arg("linesep") = "\r\n",
                                                                         py::arg("max_line_length") = 0);
        text = get_attr(msg, "as_bytes")(py::arg("policy") = policy);
    }

    py::object conn = get_attr(this_module.global("smtplib"), "SMTP")(field(self, "server"), field(self, "port"));
    call(conn, "starttls");
    call(conn, "login", {field(self, "user"), field(self, "password")});
    call(conn, "sendmail", {from_addr, to_addr, text});
    call(conn, "quit");
    return py::none();
}

const char* const kClassDoc =
    "Mail client: one host, one SMTP port and one set of login credentials.\n\n"
    "Email(user=None, password=None, server=None, port=587): arguments that are false values fall\n"
    "back to CORVANE_EMAIL_USER, CORVANE_EMAIL_PASSWORD and CORVANE_EMAIL_SERVER, read now.\n"
    "send() uses STARTTLS and logs failures; send2() uses implicit TLS and raises; sendmail()\n"
    "sends a complete message over plain SMTP; receive() and forward() read a message over IMAP.";

const kit::Member kMembers[] = {
    {"__init__", kInit, construct},
    {"send2", kSend2, send2, kit::plain,
               "Send a plain-text message with an optional HTML alternative over implicit TLS (port 465\n"
               "when the configured port is None or 587). Every failure is raised."},
    {"send", kSend, send, kit::plain,
               "Send a plain-text message over STARTTLS on the configured port. A failure of the exchange\n"
               "is logged and swallowed; a failing QUIT is raised."},
    {"sendmail", kSendmail, sendmail, kit::plain,
               "Send a complete message text as given over plain SMTP on the standard port."},
    {"receive", kReceive, receive, kit::plain,
               "Fetch one message (by sequence number) from an IMAP mailbox; return its raw octets."},
    {"forward", kForward, forward, kit::plain,
               "Fetch one message over IMAP, put from_addr into its From and to_addr into its To header,\n"
               "and send it to to_addr over STARTTLS."},
};

}  // namespace

PYBIND11_MODULE(Email, m) {
    this_module.set(m);
    m.doc() = "Sending mail over SMTP, reading and forwarding mail over IMAP.";
    for (const char* dep : {"logging", "os", "smtplib", "imaplib", "email"}) m.attr(dep) = kit::import(dep);
    m.attr("MIMEText") = kit::import("email.mime.text").attr("MIMEText");
    m.attr("MIMEMultipart") = kit::import("email.mime.multipart").attr("MIMEMultipart");
    m.attr("ssl") = kit::import("ssl");
    m.attr("logger") = kit::get_logger(kModule);

    kit::ClassBuilder cls(m, "Email", kClassDoc);
    kit::define_members(cls, kMembers, this_module);
    m.attr("Email") = cls.build(py::tuple());
}
