#include "platform/linux/LibsecretBackend.h"

#include "common/UniqueHandle.h"

#include <libsecret/secret.h>

#include <memory>

namespace {

// Matching ignores the schema name so that items are found by their two
// attributes alone, as secret-tool looks them up.
const SecretSchema* schema()
{
    static const SecretSchema value = {
        "com.wendlecraft.tessal.Secret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SecretSchemaAttributeType(0)},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

constexpr const char* kContentType = "application/octet-stream";

using ValuePointer = UniqueHandle<SecretValue, secret_value_unref>;
using HashTablePointer = UniqueHandle<GHashTable, g_hash_table_unref>;
using ServicePointer = UniqueHandle<SecretService, g_object_unref>;

// A list of SecretItem references.
struct ItemListDeleter {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

using ErrorPointer = UniqueHandle<GError, g_error_free>;

SecretBackend::Status failed(GError* error)
{
    const ErrorPointer owned(error);
    return {SecretBackend::Outcome::failure, owned ? owned->code : 0};
}

HashTablePointer attributes(const QByteArray& service, const QByteArray& account)
{
    HashTablePointer table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.constData()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.constData()));
    return table;
}

ValuePointer secretValue(const QByteArray& data)
{
    return ValuePointer(secret_value_new(data.constData(), data.size(), kContentType));
}

using ItemList = std::unique_ptr<GList, ItemListDeleter>;

// The first item with these two attributes, or an empty list.
ItemList findItems(const QString& service, const QString& account, int flags, GError** error)
{
    const ServicePointer secretService(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error));
    if (*error)
        return nullptr;
    const QByteArray serviceText = service.toUtf8();
    const QByteArray accountText = account.toUtf8();
    const auto query = attributes(serviceText, accountText);
    return ItemList(secret_service_search_sync(secretService.get(), schema(), query.get(), SecretSearchFlags(flags),
                                               nullptr, error));
}

} // namespace

SecretBackend::Status LibsecretBackend::copyData(const QString& service, const QString& account, QByteArray& data)
{
    GError* error = nullptr;
    // A locked item is asked to be unlocked; one that stays locked is a
    // failure, never "not found", or the caller would create a second
    // identity or an empty trust record over the real one.
    const ItemList items = findItems(service, account, SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS, &error);
    if (error)
        return failed(error);
    if (!items)
        return {Outcome::itemNotFound, 0};
    const ValuePointer value(secret_item_get_secret(SECRET_ITEM(items->data)));
    if (!value)
        return {Outcome::failure, 0};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    data = QByteArray(bytes, qsizetype(length));
    return {};
}

SecretBackend::Status LibsecretBackend::updateData(const QString& service, const QString& account, const QByteArray& data)
{
    GError* error = nullptr;
    const ItemList items = findItems(service, account, SECRET_SEARCH_UNLOCK, &error);
    if (error)
        return failed(error);
    if (!items)
        return {Outcome::itemNotFound, 0};

    // Only the data changes; label and attributes stay as they were.
    const auto value = secretValue(data);
    secret_item_set_secret_sync(SECRET_ITEM(items->data), value.get(), nullptr, &error);
    if (error)
        return failed(error);
    return {};
}

SecretBackend::Status LibsecretBackend::addItem(const QString& service, const QString& account, const QByteArray& data)
{
    GError* error = nullptr;
    const QByteArray label = QStringLiteral("Tessal Host: %1").arg(account).toUtf8();
    const auto value = secretValue(data);
    secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), value.get(), nullptr, &error,
                                      "service", service.toUtf8().constData(), "account", account.toUtf8().constData(),
                                      nullptr);
    if (error)
        return failed(error);
    return {};
}
