/*
 * Stores secrets per service and account, either in a hash in process memory or in the desktop
 * keyring through libsecret. Each keyring operation starts an asynchronous call, drives a private
 * GLib main context until the answer or a deadline arrives, then turns the outcome into a
 * SecretResult. The process-wide store is chosen on first use by probing the session bus for a
 * secret service, falling back to memory, and is then shared by all callers under one lock.
 */
#include "core/session/secret_store.h"

#include "core/process/logging.h"

#include <QFileInfo>

#include <libsecret/secret.h>

namespace quendal {

namespace {

const Logger& secret_store_log()
{
    static const Logger logger("secret_store");
    return logger;
}

// The unit separator keeps pairs apart that plain joining would merge: ("ab", "c") and ("a", "bc")
// give different keys, as long as neither part contains 0x1F itself.
QString key_of(const QString& service, const QString& account)
{
    return service + QChar(0x1F) + account;
}

} // namespace

// ---------------------------------------------------------------- memory

SecretResult MemorySecretStore::get(const QString& service, const QString& account)
{
    std::lock_guard lock(lock_);
    const auto it = entries_.constFind(key_of(service, account));
    if (it == entries_.constEnd())
        return {SecretResult::Status::NotFound, {}, {}};
    return {SecretResult::Status::Ok, *it, {}};
}

SecretResult MemorySecretStore::set(const QString& service, const QString& account, const QString& secret)
{
    std::lock_guard lock(lock_);
    // An existing secret under the same key is replaced; the default SecretResult returned next
    // has status Ok.
    entries_.insert(key_of(service, account), secret);
    return {};
}

SecretResult MemorySecretStore::remove(const QString& service, const QString& account)
{
    std::lock_guard lock(lock_);
    if (!entries_.remove(key_of(service, account)))
        return {SecretResult::Status::NotFound, {}, {}};
    return {};
}

// ---------------------------------------------------------------- libsecret

namespace {

// Lookup, store and clear must all use this one schema. With SECRET_SCHEMA_NONE the schema name
// takes part in matching, so changing it or the attribute names would make entries already in a
// keyring unfindable. The static object outlives even a call that was given up on.
const SecretSchema* schema()
{
    static const SecretSchema s = {
        "org.quendal.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// Shared between wait_bounded and its callbacks. It lives on the heap because a call that was
// given up on may still write to it after wait_bounded has returned.
struct Pending {
    GAsyncResult* result = nullptr;
    bool gave_up = false;
};

void on_ready(GObject*, GAsyncResult* res, gpointer user)
{
    // GLib drops its own reference after the callback, so an extra one is taken here; whoever
    // receives the result from wait_bounded releases it.
    static_cast<Pending*>(user)->result = G_ASYNC_RESULT(g_object_ref(res));
}

// Only requests cancellation. The call then normally completes through on_ready with a cancelled
// error, which is what ends the wait.
gboolean on_deadline(gpointer cancellable)
{
    g_cancellable_cancel(G_CANCELLABLE(cancellable));
    return G_SOURCE_REMOVE;
}

gboolean on_grace_over(gpointer pending)
{
    static_cast<Pending*>(pending)->gave_up = true;
    return G_SOURCE_REMOVE;
}

// Runs one asynchronous GLib call on a private main context of this thread
// and waits for it, at most `timeout` plus a short grace for the
// cancellation to land. Never touches the context Qt's event loop uses.
// Gives the call's result (to be unreffed), or nullptr when it never came
// back.
template <class Start>
GAsyncResult* wait_bounded(std::chrono::milliseconds timeout, Start start)
{
    GMainContext* ctx = g_main_context_new();
    // Must come before start(): GLib delivers the completion to the context that is the thread's
    // default when the call begins. Pushed later, on_ready would be bound to another context and
    // the loop below would never see it.
    g_main_context_push_thread_default(ctx);
    GCancellable* cancellable = g_cancellable_new();
    auto* pending = new Pending;

    start(cancellable, pending);

    GSource* deadline = g_timeout_source_new(guint(timeout.count()));
    g_source_set_callback(deadline, on_deadline, cancellable, nullptr);
    g_source_attach(deadline, ctx);
    // Second stage, for a call that does not react to its cancellation. With a timeout of 3000 ms
    // the cancel comes at 3000 and the wait is abandoned at 4000.
    GSource* grace = g_timeout_source_new(guint(timeout.count() + 1000));
    g_source_set_callback(grace, on_grace_over, pending, nullptr);
    g_source_attach(grace, ctx);

    // Each iteration blocks until a source is ready, so this does not spin; the grace timer
    // guarantees a last wake-up.
    while (!pending->result && !pending->gave_up)
        g_main_context_iteration(ctx, TRUE);

    // Both timers hold raw pointers to cancellable and pending, so they are detached before either
    // is released.
    g_source_destroy(deadline);
    g_source_unref(deadline);
    g_source_destroy(grace);
    g_source_unref(grace);
    GAsyncResult* result = pending->result;
    if (result) {
        delete pending;
        g_object_unref(cancellable);
    }
    // Otherwise the call may still answer on this context, which nobody
    // iterates again: pending and the cancellable are left to it.
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    return result;
}

// Start receives the cancellable and the Pending to pass to on_ready; finish reads the
// GAsyncResult. What finish returns counts only if it left error unset, otherwise the mapping
// below replaces it. A finish function may therefore treat a plain null or FALSE as "no entry".
template <class Start, class Finish>
SecretResult run_bounded(std::chrono::milliseconds timeout, Start start, Finish finish)
{
    GAsyncResult* result = wait_bounded(timeout, start);
    if (!result)
        return {SecretResult::Status::Unavailable, {}, QStringLiteral("Schlüsselbund antwortet nicht")};
    GError* error = nullptr;
    SecretResult out = finish(result, &error);
    g_object_unref(result);
    if (error) {
        // Also a bus connection that another bounded call gave up on.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            out = {SecretResult::Status::Unavailable, {}, QStringLiteral("Schlüsselbund antwortet nicht rechtzeitig")};
        else if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
            out = {SecretResult::Status::Locked, {}, QString::fromUtf8(error->message)};
        else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)
                 || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
            out = {SecretResult::Status::Unavailable, {}, QString::fromUtf8(error->message)};
        else
            out = {SecretResult::Status::Failed, {}, QString::fromUtf8(error->message)};
        g_error_free(error);
    }
    return out;
}

} // namespace

LibsecretStore::LibsecretStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

SecretResult LibsecretStore::get(const QString& service, const QString& account)
{
    // One keyring call at a time per store; the timeout starts counting only once the lock is
    // held.
    std::lock_guard lock(lock_);
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    return run_bounded(
        timeout_,
        [&](GCancellable* c, Pending* p) {
            secret_password_lookup(schema(), c, on_ready, p, "service", s.constData(), "account", a.constData(),
                                   nullptr);
        },
        [](GAsyncResult* r, GError** e) {
            gchar* pw = secret_password_lookup_finish(r, e);
            if (!pw)
                return SecretResult{SecretResult::Status::NotFound, {}, {}};
            // fromUtf8 copies the text, so libsecret's buffer can be freed right after.
            SecretResult out{SecretResult::Status::Ok, QString::fromUtf8(pw), {}};
            secret_password_free(pw);
            return out;
        });
}

SecretResult LibsecretStore::set(const QString& service, const QString& account, const QString& secret)
{
    std::lock_guard lock(lock_);
    const QByteArray s = service.toUtf8(), a = account.toUtf8(), pw = secret.toUtf8();
    // The label is only what keyring tools display, such as "mail: anna"; entries are found by the
    // two attributes.
    const QByteArray label = (service + QStringLiteral(": ") + account).toUtf8();
    return run_bounded(
        timeout_,
        [&](GCancellable* c, Pending* p) {
            secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), pw.constData(), c, on_ready,
                                  p, "service", s.constData(), "account", a.constData(), nullptr);
        },
        [](GAsyncResult* r, GError** e) {
            if (!secret_password_store_finish(r, e))
                return SecretResult{SecretResult::Status::Failed, {}, QStringLiteral("Speichern fehlgeschlagen")};
            return SecretResult{};
        });
}

SecretResult LibsecretStore::remove(const QString& service, const QString& account)
{
    std::lock_guard lock(lock_);
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    return run_bounded(
        timeout_,
        [&](GCancellable* c, Pending* p) {
            secret_password_clear(schema(), c, on_ready, p, "service", s.constData(), "account", a.constData(),
                                  nullptr);
        },
        [](GAsyncResult* r, GError** e) {
            // FALSE without an error means nothing matched; with an error, run_bounded overrides
            // this NotFound.
            if (!secret_password_clear_finish(r, e))
                return SecretResult{SecretResult::Status::NotFound, {}, {}};
            return SecretResult{};
        });
}

// The timeout applies to each step, not to the sum: at 2000 ms, connecting may take 3000 with the
// grace and each of the two queries 2000, about 7 seconds at worst.
bool LibsecretStore::service_available(std::chrono::milliseconds timeout)
{
    // Without a bus address GLib would try to autolaunch a bus of its own.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")
        && !QFileInfo::exists(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/bus")))
        return false;
    GAsyncResult* result = wait_bounded(
        timeout, [](GCancellable* c, Pending* p) { g_bus_get(G_BUS_TYPE_SESSION, c, on_ready, p); });
    if (!result)
        return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    g_object_unref(result);
    if (!bus) {
        if (error)
            g_error_free(error);
        return false;
    }
    // Gives nullptr on any error or time-out, which the callers below count as "not found". A
    // reply must be unreffed.
    const auto ask = [&](const char* method, GVariant* args) -> GVariant* {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                           int(timeout.count()), nullptr, nullptr);
    };
    bool found = false;
    if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"))) {
        gboolean has = FALSE;
        g_variant_get(owned, "(b)", &has);
        found = has;
        g_variant_unref(owned);
    }
    // A service that is not running yet still counts if the bus can start it on demand.
    if (!found) {
        if (GVariant* names = ask("ListActivatableNames", nullptr)) {
            GVariantIter* it = nullptr;
            const gchar* name = nullptr;
            g_variant_get(names, "(as)", &it);
            while (g_variant_iter_loop(it, "&s", &name))
                if (g_strcmp0(name, "org.freedesktop.secrets") == 0)
                    found = true;
            g_variant_iter_free(it);
            g_variant_unref(names);
        }
    }
    g_object_unref(bus);
    return found;
}

// ---------------------------------------------------------------- choice

namespace {

std::mutex store_lock;
// A function-local static is built on first use, so the slot is ready even for callers during
// static initialisation. Access it only with store_lock held.
std::shared_ptr<SecretStore>& store_slot()
{
    static std::shared_ptr<SecretStore> slot;
    return slot;
}

} // namespace

std::shared_ptr<SecretStore> make_default_secret_store()
{
    if (LibsecretStore::service_available())
        return std::make_shared<LibsecretStore>();
    secret_store_log().warning(QStringLiteral("Kein Schlüsselbund-Dienst erreichbar: Anmeldedaten werden nur im Speicher gehalten"));
    return std::make_shared<MemorySecretStore>();
}

std::shared_ptr<SecretStore> secret_store()
{
    // Held during the probe too, so concurrent first callers wait for one choice instead of each
    // probing. The choice then stays: a keyring started later is noticed only after
    // set_secret_store(nullptr).
    std::lock_guard lock(store_lock);
    std::shared_ptr<SecretStore>& slot = store_slot();
    if (!slot)
        slot = make_default_secret_store();
    return slot;
}

void set_secret_store(std::shared_ptr<SecretStore> store)
{
    std::lock_guard lock(store_lock);
    // Callers that already hold the previous store keep it alive through their own shared_ptr.
    store_slot() = std::move(store);
}

} // namespace quendal
