#pragma once
// Typed data access over the process's one background context: fetch, count, save, update and
// delete on the entity of a storable value. Every operation runs synchronously as one
// transaction; a failure rolls the whole operation back and is thrown to the caller.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DI/ServiceRegistry.h"
#include "Foundation/Error.h"
#include "Store/ManagedObjectContext.h"
#include "Store/Predicate.h"
#include "TesselDAO/CoreData/CoreDataStack.h"
#include "TesselDAO/CoreData/CoreDataStorable.h"

namespace tessel::dao {

inline constexpr const char* kGenericDAOErrorDomain = "tessel.GenericDAOError";

// The object an update names does not exist.
class GenericDAOError final : public platform::foundation::Error {
public:
    enum class Case : std::int64_t { noObjectForID = 0 };
    using enum Case;
    GenericDAOError(Case c)  // NOLINT: implicit, like the other payload-free errors
        : Error(kGenericDAOErrorDomain, static_cast<std::int64_t>(c), "No object for the given id.") {}
    std::shared_ptr<const Error> clone() const override { return std::make_shared<GenericDAOError>(*this); }
};

template <CoreDataStorable T>
class GenericDAO {
public:
    using Entity = typename T::Entity;
    using ID = typename T::ID;
    using Predicate = platform::store::Predicate;
    using SortDescriptor = platform::store::SortDescriptor;
    using Value = platform::store::Value;

    GenericDAO() = default;
    virtual ~GenericDAO() = default;

    // The background context of the registered stack, read on first use and kept.
    virtual platform::store::ManagedObjectContext& context() {
        std::call_once(contextOnce_, [this] { container_ = stack_->persistentContainer(); });
        return container_->backgroundManagedContext();
    }

    // Runs `block` as one transaction of the context; nested calls join the outer transaction.
    template <class F>
    auto perform(F&& block) {
        return context().performAndWait(std::forward<F>(block));
    }

    // Runs `block`, which only reads, as one read transaction: the other process's writes never
    // hold it up.
    template <class F>
    auto read(F&& block) {
        return context().performAndWaitReading(std::forward<F>(block));
    }

    virtual std::optional<Entity> fetchByID(const std::string& idAttribute, const ID& id) {
        return read([&]() -> std::optional<Entity> {
            auto found = context().fetch(request(Predicate::equal(idAttribute, storeValue(id)), {}, 1));
            if (found.empty()) return std::nullopt;
            return Entity(std::move(found.front()));
        });
    }

    // An absent value finds an object whose attribute is absent.
    virtual std::optional<T> fetch(const std::string& attribute, const Value& value) {
        return read([&]() -> std::optional<T> {
            auto found = context().fetch(request(Predicate::equal(attribute, value), {}, 1));
            if (found.empty()) return std::nullopt;
            return T::map(Entity(std::move(found.front())));
        });
    }

    virtual std::optional<T> fetchFirstSorted(const std::string& attribute, bool ascending) {
        return read([&]() -> std::optional<T> {
            auto found = context().fetch(request(std::nullopt, {{attribute, ascending}}, 1));
            if (found.empty()) return std::nullopt;
            return T::map(Entity(std::move(found.front())));
        });
    }

    virtual std::int64_t count(const std::optional<Predicate>& predicate,
                               const std::vector<SortDescriptor>& sortedBy) {
        return read([&] { return context().count(request(predicate, sortedBy, 0)); });
    }

    // Objects whose mapping fails are left out.
    virtual std::vector<T> fetchAll(const std::optional<Predicate>& predicate,
                                    const std::vector<SortDescriptor>& sortedBy) {
        return read([&] {
            std::vector<T> values;
            for (auto& object : context().fetch(request(predicate, sortedBy, 0))) {
                try {
                    values.push_back(T::map(Entity(std::move(object))));
                } catch (const std::exception&) {
                }
            }
            return values;
        });
    }

    // The "id" attribute of every matching object, in fetch order; values that are not of the
    // identifier type are left out.
    virtual std::vector<ID> fetchIDs(const std::optional<Predicate>& predicate,
                                     const std::vector<SortDescriptor>& sortedBy) {
        return read([&] {
            std::vector<ID> ids;
            for (auto& object : context().fetch(request(predicate, sortedBy, 0)))
                if (auto id = fromStoreValue<ID>(object.value("id"))) ids.push_back(*id);
            return ids;
        });
    }

    // Inserts one new object per value, whatever its id; all or nothing.
    virtual void save(const std::vector<T>& values) {
        perform([&] {
            for (const auto& value : values) context().insertObject(T::entityName(), write(value));
        });
    }

    // Calls `updateBlock` with the object and writes what it changed; noObjectForID when none.
    virtual void update(const std::string& idAttribute, const ID& id,
                        const std::function<void(Entity&)>& updateBlock) {
        perform([&] {
            auto entity = fetchByID(idAttribute, id);
            if (!entity) throw GenericDAOError(GenericDAOError::Case::noObjectForID);
            updateBlock(*entity);
            context().updateObject(T::entityName(), entity->objectID, entity->values);
        });
    }

    // Deletes every object whose "id" equals one of `ids`.
    virtual void deleteObjects(const std::vector<ID>& ids) {
        perform([&] {
            for (const auto& id : ids)
                for (auto& object : context().fetch(request(Predicate::equal("id", storeValue(id)), {}, 0)))
                    context().deleteObject(T::entityName(), object.objectID);
        });
    }

    virtual void deleteObjects(const Predicate& predicate) {
        perform([&] {
            for (auto& object : context().fetch(request(predicate, {}, 0)))
                context().deleteObject(T::entityName(), object.objectID);
        });
    }

    // One statement on the store; the deletions are recorded in the history like any others.
    virtual void deleteAll() {
        perform([&] { context().executeBatchDelete(request(std::nullopt, {}, 0)); });
    }

protected:
    static platform::store::FetchRequest request(std::optional<Predicate> predicate,
                                                 std::vector<SortDescriptor> sortedBy, int limit) {
        return {T::entityName(), std::move(predicate), std::move(sortedBy), limit};
    }

    static platform::store::ValueMap write(const T& value) {
        Entity entity;
        entity.entityName = T::entityName();
        value.update(entity);
        return entity.values;
    }

private:
    Injected<CoreDataStackKey> stack_;
    std::once_flag contextOnce_;
    std::shared_ptr<CustomPersistentContainer> container_;
};

}  // namespace tessel::dao
