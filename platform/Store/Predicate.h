#pragma once
// A condition on the attributes of one entity: comparisons joined with AND and OR. It becomes SQL
// only against the entity's own attribute list, and every value is a bound parameter, so neither
// a name nor a value from outside can change what the statement does.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Store/ManagedObjectModel.h"
#include "Store/Value.h"

namespace platform::store {

class Predicate {
public:
    enum class Operator {
        equalTo,
        notEqualTo,
        lessThan,
        lessThanOrEqualTo,
        greaterThan,
        greaterThanOrEqualTo
    };

    // attribute <op> value; equalTo/notEqualTo with an absent value test for absence.
    static Predicate compare(std::string attribute, Operator op, Value value);
    static Predicate equal(std::string attribute, Value value) {
        return compare(std::move(attribute), Operator::equalTo, std::move(value));
    }
    // The text attribute holds `text`, ignoring case and diacritics (both sides folded as
    // foldedForSearch does). Every character of `text` is literal, "%" and "_" included; an
    // absent attribute never matches.
    static Predicate containsIgnoringCaseAndDiacritics(std::string attribute, std::string text);
    static Predicate andPredicate(std::vector<Predicate> parts);  // no parts: true
    static Predicate orPredicate(std::vector<Predicate> parts);   // no parts: false

    // The SQL condition for `entity`, appending its parameters to `bindings`. Throws an Error of
    // the store domain for an attribute the entity does not have.
    std::string sql(const EntityDescription& entity, std::vector<Value>& bindings) const;

private:
    enum class Kind { comparison, foldedContains, conjunction, disjunction };
    Kind kind_ = Kind::conjunction;
    std::string attribute_;
    Operator op_ = Operator::equalTo;
    Value value_;
    std::vector<Predicate> parts_;
};

inline Predicate operator&&(Predicate a, Predicate b) {
    return Predicate::andPredicate({std::move(a), std::move(b)});
}
inline Predicate operator||(Predicate a, Predicate b) {
    return Predicate::orPredicate({std::move(a), std::move(b)});
}

struct SortDescriptor {
    std::string attribute;
    bool ascending = true;
};

struct FetchRequest {
    std::string entityName;
    std::optional<Predicate> predicate;
    std::vector<SortDescriptor> sortDescriptors;
    int fetchLimit = 0;  // 0: no limit
};

}  // namespace platform::store
