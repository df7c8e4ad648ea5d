#pragma once
// A command of the shell, and the command that calls a member function of
// an object.

#include <iosfwd>
#include <string>

namespace yal {
namespace acl {
class acl;
}

namespace command {

class shell;

class item {
 public:
  // A null access list leaves the command open to every identity.
  explicit item(const std::string& label, yal::acl::acl* access = nullptr) : label_(label), acl_(access) {}
  virtual ~item() = default;
  item(const item&) = delete;
  item& operator=(const item&) = delete;

  // argv[0] is the full name the command was found under.
  virtual void invoke(std::ostream& out, shell& sh, int argc, char** argv) = 0;

  const std::string& label() const { return label_; }
  // Read and changed by the shell under its tree mutex.
  yal::acl::acl* get_acl() const { return acl_; }
  void set_acl(yal::acl::acl* access) { acl_ = access; }

 private:
  std::string label_;
  yal::acl::acl* acl_;
};

template <class T>
class item_handler : public item {
 public:
  using handler = void (T::*)(std::ostream& out, shell& sh, int argc, char** argv);

  item_handler(const std::string& label, T* object, handler member, yal::acl::acl* access = nullptr)
      : item(label, access), object_(object), member_(member) {}

  // Calls the bound member function; nothing when none is bound.
  void invoke(std::ostream& out, shell& sh, int argc, char** argv) override {
    if (object_ && member_) (object_->*member_)(out, sh, argc, argv);
  }

 private:
  T* object_;
  handler member_;
};

}  // namespace command
}  // namespace yal
