// Copyright (c) the Orvex developers.

#include "codegen/module-key.h"

#include <cstdint>
#include <deque>

#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/GlobalAlias.h>
#include <llvm/IR/GlobalIFunc.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/InlineAsm.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Operator.h>
#include <llvm/Support/raw_ostream.h>

namespace orvex {
namespace {

// Tags of the values an operand can be; each is followed by its description.
enum OperandTag : uint8_t {
  // The tag comes before the description because the descriptions alone could start with the same
  // bytes: local number 3 and a constant already numbered 3 both contain the number 3.
  kLocal = 1,
  kConstant,
  kInlineAsm,
  kMetadata,
  // Also opens the text of whole instructions, not just of operands.
  kPrinted,
};

// Walks the module from the exported functions and appends a byte string in which types,
// constants, attribute lists, metadata and globals are replaced by numbers given in order of first
// mention. Pointers serve as lookup keys and are not written, so a second parse in another context
// can give equal bytes. One writer serves one Write: apart from locals_, the maps and counters are
// not reset.
class ModuleKeyWriter {
 public:
  // Keeps a reference and a pointer, so the module and the string must outlive the writer. Bytes
  // are appended after whatever the string already holds.
  ModuleKeyWriter(const llvm::Module& module, std::string* out) : module_(module), out_(out) {}

  // Returns false when the bytes cannot stand for the module. They have been appended all the
  // same, so the caller must check the result before using them. Entries of 'exported' must not be
  // null, as the queue below dereferences them.
  bool Write(const std::vector<const llvm::Function*>& exported) {
    String(module_.getDataLayoutStr());
    String(module_.getTargetTriple());
    String(module_.getModuleInlineAsm());
    // Named metadata can mention functions and variables. Those are numbered and queued here,
    // ahead of the exported functions.
    for (const llvm::NamedMDNode& named : module_.named_metadata()) {
      String(named.getName());
      Number(named.getNumOperands());
      for (const llvm::MDNode* node : named.operands()) Metadata(node);
    }
    // The exported functions in their order, then what must stay whatever
    // is reached (llvm.used, constructor lists).
    Number(exported.size());
    // With nothing mentioned earlier, {f, g} writes 2, 0, 1, and so does {g, f}. The two keys part
    // further on, where the queue describes the functions by name in the order they were added.
    for (const llvm::Function* fn : exported) Number(GlobalIndex(fn));
    for (const llvm::GlobalVariable& var : module_.globals()) {
      if (var.hasAppendingLinkage()) Number(GlobalIndex(&var));
    }
    // Each reached global once, in the order first referred to.
    while (!pending_.empty()) {
      // Describing a global may append others to the queue, so the loop runs until none is left.
      // First in, first out means descriptions come in index order, which is why no index is
      // written beside them. A global that refers to itself is already numbered and is not queued
      // again.
      const llvm::GlobalValue* global = pending_.front();
      pending_.pop_front();
      Global(*global);
    }
    // Passes visit functions in module order.
    for (const llvm::Function& fn : module_) ModuleOrder(&fn);
    // These lists must come after the queue is drained: a global has an index only once something
    // has mentioned it, and an earlier pass would miss those found later.
    for (const llvm::GlobalVariable& var : module_.globals()) ModuleOrder(&var);
    for (const llvm::GlobalAlias& alias : module_.aliases()) ModuleOrder(&alias);
    for (const llvm::GlobalIFunc& ifunc : module_.ifuncs()) ModuleOrder(&ifunc);
    return describable_;
  }

 private:
  void Byte(uint8_t b) { out_->push_back(static_cast<char>(b)); }

  // Seven bits to a byte, lowest first, with the high bit set on all but the last. 300 becomes AC
  // 02, and 0 is a single zero byte. The end of a number shows in its own bytes, so neighbours
  // cannot run together.
  void Number(uint64_t n) {
    while (n >= 0x80) {
      Byte(static_cast<uint8_t>(n) | 0x80);
      n >>= 7;
    }
    Byte(static_cast<uint8_t>(n));
  }

  // The length goes first so that "ab", "c" and "a", "bc" give different bytes, and so that zero
  // bytes inside the data do no harm.
  void String(llvm::StringRef s) {
    Number(s.size());
    out_->append(s.data(), s.size());
  }

  // The width settles how many words follow, so no count is written: an i128 has two 64-bit words,
  // the low one first.
  void Words(const llvm::APInt& value) {
    Number(value.getBitWidth());
    for (unsigned i = 0; i < value.getNumWords(); ++i) Number(value.getRawData()[i]);
  }

  template <typename T>
  void Printed(const T& thing) {
    // The fallback for things not described field by field. LLVM's text can contain value names,
    // so a rename may change the key where this is used.
    std::string text;
    llvm::raw_string_ostream stream(text);
    thing.print(stream);
    stream.flush();
    String(text);
  }

  // A new item gets the next number and is described once; later mentions
  // give its number alone. 'map' holds numbers plus one, so that zero marks
  // the first mention in the output.
  template <typename Map, typename Key>
  bool Seen(Map* map, Key key, uint32_t* counter) {
    // A single call both looks up and inserts; an existing entry keeps its number.
    auto inserted = map->try_emplace(key, 0);
    if (!inserted.second) {
      Number(inserted.first->second);
      return true;
    }
    // The number is stored before the caller describes the item, so a type or metadata node that
    // contains itself meets its own number and the recursion ends. The iterator is not used after
    // this, as describing the item may grow the map.
    inserted.first->second = ++*counter;
    Number(0);
    return false;
  }

  // LLVM keeps one object per distinct type in a context, so the pointer identifies it. The first
  // i64 writes 0, its type id and 64; later ones write just the number it was given.
  void Type(llvm::Type* type) {
    if (Seen(&types_, type, &num_types_)) return;
    Number(type->getTypeID());
    switch (type->getTypeID()) {
      case llvm::Type::IntegerTyID:
        Number(llvm::cast<llvm::IntegerType>(type)->getBitWidth());
        break;
      case llvm::Type::PointerTyID:
        Number(type->getPointerAddressSpace());
        Number(llvm::cast<llvm::PointerType>(type)->isOpaque());
        break;
      case llvm::Type::StructTyID: {
        llvm::StructType* st = llvm::cast<llvm::StructType>(type);
        // Not its name: code generation reads only the layout, and a name
        // gets a suffix where a context holds another type of that name.
        Number(st->isLiteral() | st->isPacked() << 1 | st->isOpaque() << 2);
        break;
      }
      case llvm::Type::ArrayTyID:
        Number(llvm::cast<llvm::ArrayType>(type)->getNumElements());
        break;
      case llvm::Type::FixedVectorTyID:
      case llvm::Type::ScalableVectorTyID:
        // For a scalable vector this is the factor of vscale. <4 x i32> and <vscale x 4 x i32>
        // both write 4 here and are told apart by the type id above.
        Number(llvm::cast<llvm::VectorType>(type)->getElementCount().getKnownMinValue());
        break;
      case llvm::Type::FunctionTyID:
        Number(llvm::cast<llvm::FunctionType>(type)->isVarArg());
        break;
      default:
        break;
    }
    // Pointee, elements, return and parameter types.
    Number(type->getNumContainedTypes());
    for (llvm::Type* sub : type->subtypes()) Type(sub);
  }

  void Attributes(llvm::AttributeList attrs) {
    if (Seen(&attribute_lists_, attrs.getRawPointer(), &num_attribute_lists_)) return;
    Number(attrs.getNumAttrSets());
    for (unsigned index : attrs.indexes()) {
      Number(index);
      // The attributes are spelled out, as a group number such as #0 says nothing about what the
      // group holds.
      String(attrs.getAttributes(index).getAsString(true));
    }
  }

  void GlobalFlags(const llvm::GlobalValue& global) {
    Number(global.getLinkage());
    // Visibility takes bits 0-1, DLL storage class 2-3, thread-local mode 4-6, unnamed_addr 7-8
    // and dso_local 9. A hidden, dso_local, unnamed_addr global gives 1 + 256 + 512 = 769.
    Number(global.getVisibility() | global.getDLLStorageClass() << 2 |
           global.getThreadLocalMode() << 4 | static_cast<int>(global.getUnnamedAddr()) << 7 |
           global.isDSOLocal() << 9);
    Number(global.getAddressSpace());
    Type(global.getValueType());
    String(global.getPartition());
  }

  void ObjectFlags(const llvm::GlobalObject& object) {
    // Zero means no explicit alignment; a real one is at least 1.
    Number(object.getAlign() ? object.getAlign()->value() : 0);
    String(object.getSection());
    const llvm::Comdat* comdat = object.getComdat();
    Number(comdat != nullptr);
    if (comdat != nullptr) {
      String(comdat->getName());
      Number(comdat->getSelectionKind());
      // A reached member keeps its whole group.
      for (const llvm::GlobalObject* member : ComdatMembers(comdat)) Number(GlobalIndex(member));
    }
    llvm::SmallVector<std::pair<unsigned, llvm::MDNode*>, 4> attached;
    object.getAllMetadata(attached);
    Attached(attached);
  }

  // The first call groups the module's functions and variables by comdat, so later calls need no
  // scan. Members stand in module order, functions first, which keeps their numbering independent
  // of the map's layout. The reference points into the map and holds only while no entry is added;
  // the caller's loop touches globals_ and pending_ alone.
  const std::vector<const llvm::GlobalObject*>& ComdatMembers(const llvm::Comdat* comdat) {
    if (!comdats_built_) {
      comdats_built_ = true;
      for (const llvm::Function& fn : module_) {
        if (fn.hasComdat()) comdat_members_[fn.getComdat()].push_back(&fn);
      }
      for (const llvm::GlobalVariable& var : module_.globals()) {
        if (var.hasComdat()) comdat_members_[var.getComdat()].push_back(&var);
      }
    }
    return comdat_members_[comdat];
  }

  // The count comes first, so an item without attachments still writes a zero.
  void Attached(const llvm::SmallVectorImpl<std::pair<unsigned, llvm::MDNode*>>& attached) {
    Number(attached.size());
    for (const auto& entry : attached) {
      Number(entry.first);
      Metadata(entry.second);
    }
  }

  // A global's number: its place among the reached globals, which the first
  // mention adds to those still to be described.
  uint64_t GlobalIndex(const llvm::GlobalValue* global) {
    // The size is read before the insertion, so indices run 0, 1, 2 without gaps. The global is
    // queued and not described on the spot because locals_ holds one function at a time:
    // describing a callee in the middle of its caller would wipe the caller's numbers.
    auto inserted = globals_.try_emplace(global, static_cast<uint32_t>(globals_.size()));
    if (inserted.second) pending_.push_back(global);
    return inserted.first->second;
  }

  // Looks up without adding, so unreached globals leave no trace. For kBase in the test, @f is 0,
  // @helper 1, @external 2 and @table 3. The function pass writes 2, 1, 0, the variable pass 3,
  // and @unreached and @unused_global write nothing.
  void ModuleOrder(const llvm::GlobalValue* global) {
    auto found = globals_.find(global);
    if (found != globals_.end()) Number(found->second);
  }

  void Global(const llvm::GlobalValue& global) {
    // The value id tells a function, variable, alias or ifunc apart, and so which fields follow.
    Number(global.getValueID());
    String(global.getName());
    GlobalFlags(global);
    if (const auto* fn = llvm::dyn_cast<llvm::Function>(&global)) {
      FunctionDefinition(*fn);
    } else if (const auto* var = llvm::dyn_cast<llvm::GlobalVariable>(&global)) {
      // Bit 0 is constant, bit 1 externally initialized, bit 2 has an initialiser. @table in the
      // test gives 5. Bit 2 also tells whether an initialiser follows.
      Number(var->isConstant() | var->isExternallyInitialized() << 1 |
             var->hasInitializer() << 2);
      ObjectFlags(*var);
      String(var->getAttributes().getAsString(true));
      if (var->hasInitializer()) Constant(var->getInitializer());
    } else if (const auto* alias = llvm::dyn_cast<llvm::GlobalAlias>(&global)) {
      // Going through Constant puts the alias's target in the queue, so it is described too.
      Constant(alias->getAliasee());
    } else if (const auto* ifunc = llvm::dyn_cast<llvm::GlobalIFunc>(&global)) {
      Constant(ifunc->getResolver());
    }
  }

  void FunctionDefinition(const llvm::Function& fn) {
    Number(fn.getCallingConv());
    Attributes(fn.getAttributes());
    ObjectFlags(fn);
    // The bits announce which optional parts follow; a plain declaration gives 16.
    Number(fn.hasGC() | fn.hasPersonalityFn() << 1 | fn.hasPrefixData() << 2 |
           fn.hasPrologueData() << 3 | fn.isDeclaration() << 4 | fn.isMaterializable() << 5);
    if (fn.hasGC()) String(fn.getGC());
    if (fn.hasPersonalityFn()) Constant(fn.getPersonalityFn());
    if (fn.hasPrefixData()) Constant(fn.getPrefixData());
    if (fn.hasPrologueData()) Constant(fn.getPrologueData());
    // This must precede the return below and clears the result for good. LLVM does not count an
    // unread body as a declaration, so the code goes on and writes a function with no blocks.
    if (fn.isMaterializable()) describable_ = false;
    if (fn.isDeclaration()) return;
    // Arguments, blocks and instructions are numbered before any is
    // described: branches and phis refer forward.
    locals_.clear();
    uint32_t local = 0;
    // One counter covers all three kinds. In the test's @helper, %x is 0, the entry block 1, %gep
    // 2, %v 3, %s 4 and the ret 5, so the add writes locals 0 and 3. Names play no part.
    for (const llvm::Argument& arg : fn.args()) locals_[&arg] = local++;
    for (const llvm::BasicBlock& block : fn) {
      locals_[&block] = local++;
      for (const llvm::Instruction& inst : block) locals_[&inst] = local++;
    }
    // The block count here and the instruction count in each block mark where the body's pieces
    // end.
    Number(fn.size());
    for (const llvm::BasicBlock& block : fn) {
      Number(block.size());
      for (const llvm::Instruction& inst : block) Instruction(inst);
    }
  }

  void Local(const llvm::Value* value) {
    auto found = locals_.find(value);
    // Every local operand belongs to the function being described.
    if (found == locals_.end()) {
      Byte(kPrinted);
      Printed(*value);
      return;
    }
    Byte(kLocal);
    Number(found->second);
  }

  void Operand(const llvm::Value* value) {
    // Functions and global variables are constants in LLVM, so a call's callee takes this branch
    // and is thereby reached. Arguments, instructions and basic blocks fall through to Local.
    if (const auto* constant = llvm::dyn_cast<llvm::Constant>(value)) {
      Byte(kConstant);
      Constant(constant);
    } else if (const auto* as = llvm::dyn_cast<llvm::InlineAsm>(value)) {
      Byte(kInlineAsm);
      Type(as->getFunctionType());
      String(as->getAsmString());
      String(as->getConstraintString());
      // Side effects are bit 0, stack alignment bit 1, the dialect starts at bit 2 and unwinding
      // is bit 4. Intel syntax with side effects gives 1 + 4 = 5.
      Number(as->hasSideEffects() | as->isAlignStack() << 1 | as->getDialect() << 2 |
             as->canThrow() << 4);
    } else if (const auto* md = llvm::dyn_cast<llvm::MetadataAsValue>(value)) {
      Byte(kMetadata);
      Metadata(md->getMetadata());
    } else {
      Local(value);
    }
  }

  // Writes what all instructions share, then what a kind keeps outside its operands. Binary
  // operators and casts need no branch below: opcode, type, flags and operands say everything.
  void Instruction(const llvm::Instruction& inst) {
    Number(inst.getOpcode());
    Type(inst.getType());
    // Holds nuw, nsw, exact, inbounds and the fast-math flags. An add with nsw gives 2, with nuw
    // 1.
    Number(inst.getRawSubclassOptionalData());
    Number(inst.getNumOperands());
    for (const llvm::Use& operand : inst.operands()) Operand(operand.get());
    if (const auto* call = llvm::dyn_cast<llvm::CallBase>(&inst)) {
      if (llvm::isa<llvm::CallBrInst>(call)) PrintedInstruction(inst);
      // An opaque callee pointer does not reveal the signature used at the call, so it is written
      // separately.
      Type(call->getFunctionType());
      Number(call->getCallingConv());
      Attributes(call->getAttributes());
      if (const auto* plain = llvm::dyn_cast<llvm::CallInst>(call)) {
        Number(plain->getTailCallKind());
      }
      Number(call->getNumOperandBundles());
      for (unsigned i = 0; i < call->getNumOperandBundles(); ++i) {
        const llvm::OperandBundleUse bundle = call->getOperandBundleAt(i);
        String(bundle.getTagName());
        // The bundle's inputs are already among the call's operands, so their number is enough to
        // show which belong to it.
        Number(bundle.Inputs.size());
      }
    } else if (const auto* load = llvm::dyn_cast<llvm::LoadInst>(&inst)) {
      Number(load->getAlign().value());
      // Volatile is bit 0 and the atomic ordering sits above it: a plain load gives 0, a volatile
      // seq_cst one 1 + 14 = 15.
      Number(load->isVolatile() | static_cast<unsigned>(load->getOrdering()) << 1);
      Number(load->getSyncScopeID());
    } else if (const auto* store = llvm::dyn_cast<llvm::StoreInst>(&inst)) {
      Number(store->getAlign().value());
      Number(store->isVolatile() | static_cast<unsigned>(store->getOrdering()) << 1);
      Number(store->getSyncScopeID());
    } else if (const auto* alloca = llvm::dyn_cast<llvm::AllocaInst>(&inst)) {
      Type(alloca->getAllocatedType());
      Number(alloca->getAlign().value());
      Number(alloca->isUsedWithInAlloca() | alloca->isSwiftError() << 1);
    } else if (const auto* gep = llvm::dyn_cast<llvm::GetElementPtrInst>(&inst)) {
      // The indices step through this type, which an opaque base pointer does not carry.
      Type(gep->getSourceElementType());
    } else if (const auto* cmp = llvm::dyn_cast<llvm::CmpInst>(&inst)) {
      // The predicate is not an operand: without it, icmp slt (40) and icmp sle (41) would look
      // alike.
      Number(cmp->getPredicate());
    } else if (const auto* phi = llvm::dyn_cast<llvm::PHINode>(&inst)) {
      // A phi's incoming blocks are not among its operands. They are written in the order of the
      // values above, so a swap of the blocks alone changes the key.
      for (const llvm::BasicBlock* block : phi->blocks()) Local(block);
    } else if (const auto* shuffle = llvm::dyn_cast<llvm::ShuffleVectorInst>(&inst)) {
      Number(shuffle->getShuffleMask().size());
      // An undefined element is -1. The cast makes it 4294967295, five bytes, where sign extension
      // to 64 bits would take ten.
      for (int element : shuffle->getShuffleMask()) Number(static_cast<uint32_t>(element));
    } else if (const auto* extract = llvm::dyn_cast<llvm::ExtractValueInst>(&inst)) {
      Indices(extract->getIndices());
    } else if (const auto* insert = llvm::dyn_cast<llvm::InsertValueInst>(&inst)) {
      Indices(insert->getIndices());
    } else if (const auto* rmw = llvm::dyn_cast<llvm::AtomicRMWInst>(&inst)) {
      Number(rmw->getOperation());
      Number(rmw->getAlign().value());
      Number(rmw->isVolatile() | static_cast<unsigned>(rmw->getOrdering()) << 1);
      Number(rmw->getSyncScopeID());
    } else if (const auto* xchg = llvm::dyn_cast<llvm::AtomicCmpXchgInst>(&inst)) {
      Number(xchg->getAlign().value());
      // Volatile is bit 0, weak bit 1, the success ordering starts at bit 2 and the failure
      // ordering at bit 6. Weak with acq_rel and acquire gives 2 + 24 + 256 = 282.
      Number(xchg->isVolatile() | xchg->isWeak() << 1 |
             static_cast<unsigned>(xchg->getSuccessOrdering()) << 2 |
             static_cast<unsigned>(xchg->getFailureOrdering()) << 6);
      Number(xchg->getSyncScopeID());
    } else if (const auto* fence = llvm::dyn_cast<llvm::FenceInst>(&inst)) {
      Number(static_cast<unsigned>(fence->getOrdering()));
      Number(fence->getSyncScopeID());
    } else if (const auto* pad = llvm::dyn_cast<llvm::LandingPadInst>(&inst)) {
      Number(pad->isCleanup());
    } else if (llvm::isa<llvm::FuncletPadInst>(inst) || llvm::isa<llvm::CatchSwitchInst>(inst) ||
               llvm::isa<llvm::CatchReturnInst>(inst) ||
               llvm::isa<llvm::CleanupReturnInst>(inst)) {
      // Added after the common fields. Being text, it can make the key depend on local names for
      // these instructions.
      PrintedInstruction(inst);
    }
    llvm::SmallVector<std::pair<unsigned, llvm::MDNode*>, 4> attached;
    // This includes the debug location, so code that differs only in its !dbg line numbers gets
    // another key.
    inst.getAllMetadata(attached);
    Attached(attached);
  }

  void PrintedInstruction(const llvm::Instruction& inst) {
    Byte(kPrinted);
    Printed(inst);
  }

  void Indices(llvm::ArrayRef<unsigned> indices) {
    Number(indices.size());
    for (unsigned index : indices) Number(index);
  }

  void Constant(const llvm::Constant* constant) {
    if (const auto* global = llvm::dyn_cast<llvm::GlobalValue>(constant)) {
      // Globals and other constants are numbered by separate counters, so the leading 0 or 1 says
      // which one a number belongs to. Globals must be caught before Seen, since they are
      // described from the queue and not in place.
      Byte(0);
      Number(GlobalIndex(global));
      return;
    }
    Byte(1);
    if (Seen(&constants_, constant, &num_constants_)) return;
    Number(constant->getValueID());
    Type(constant->getType());
    if (const auto* integer = llvm::dyn_cast<llvm::ConstantInt>(constant)) {
      Words(integer->getValue());
    } else if (const auto* fp = llvm::dyn_cast<llvm::ConstantFP>(constant)) {
      // The bit pattern keeps 0.0 and -0.0 apart, as well as NaNs with different payloads. The
      // float 1.0 writes 32 and then 0x3F800000.
      Words(fp->getValueAPF().bitcastToAPInt());
    } else if (const auto* data = llvm::dyn_cast<llvm::ConstantDataSequential>(constant)) {
      // Arrays and vectors of simple numbers keep their elements as packed bytes: the test's [3 x
      // i32] initialiser is a string of 12 bytes. The type written above gives the element size
      // and count.
      String(data->getRawDataValues());
    } else if (llvm::isa<llvm::ConstantAggregate>(constant)) {
      Number(constant->getNumOperands());
      for (const llvm::Use& element : constant->operands()) {
        Constant(llvm::cast<llvm::Constant>(element.get()));
      }
    } else if (const auto* expr = llvm::dyn_cast<llvm::ConstantExpr>(constant)) {
      // An integer turned into a pointer: an object of this process.
      if (expr->getOpcode() == llvm::Instruction::IntToPtr) describable_ = false;
      Number(expr->getOpcode());
      Number(expr->getRawSubclassOptionalData());
      if (expr->isCompare()) Number(expr->getPredicate());
      if (expr->hasIndices()) Indices(expr->getIndices());
      if (const auto* gep = llvm::dyn_cast<llvm::GEPOperator>(expr)) {
        Type(gep->getSourceElementType());
        llvm::Optional<unsigned> in_range = gep->getInRangeIndex();
        // Shifted by one so that zero can mean none: an inrange index of 0 writes 1.
        Number(in_range.hasValue() ? *in_range + 1 : 0);
      }
      if (expr->getOpcode() == llvm::Instruction::ShuffleVector) {
        Number(expr->getShuffleMask().size());
        for (int element : expr->getShuffleMask()) Number(static_cast<uint32_t>(element));
      }
      Number(expr->getNumOperands());
      for (const llvm::Use& operand : expr->operands()) {
        Constant(llvm::cast<llvm::Constant>(operand.get()));
      }
    } else if (const auto* address = llvm::dyn_cast<llvm::BlockAddress>(constant)) {
      // The function may not be the one being described, so locals_ cannot number the block. Its
      // position in the function's block list is used: in the test's @f, %join would be 3. Taking
      // the address also makes the function reached.
      Number(GlobalIndex(address->getFunction()));
      uint32_t position = 0;
      for (const llvm::BasicBlock& block : *address->getFunction()) {
        if (&block == address->getBasicBlock()) break;
        ++position;
      }
      Number(position);
    } else if (const auto* equivalent = llvm::dyn_cast<llvm::DSOLocalEquivalent>(constant)) {
      Number(GlobalIndex(equivalent->getGlobalValue()));
    } else if (llvm::isa<llvm::UndefValue>(constant) ||
               llvm::isa<llvm::ConstantAggregateZero>(constant) ||
               llvm::isa<llvm::ConstantPointerNull>(constant) ||
               llvm::isa<llvm::ConstantTokenNone>(constant)) {
      // The value's kind and type are all there is.
    } else {
      Printed(*constant);
    }
  }

  void Metadata(const llvm::Metadata* md) {
    // Operands of a metadata node may be null, so a presence byte goes first.
    Byte(md != nullptr);
    if (md == nullptr) return;
    // Nodes can form cycles, as a loop's distinct node lists itself as its first operand. The
    // number given here stops the recursion.
    if (Seen(&metadata_, md, &num_metadata_)) return;
    Number(md->getMetadataID());
    if (const auto* text = llvm::dyn_cast<llvm::MDString>(md)) {
      String(text->getString());
    } else if (const auto* value = llvm::dyn_cast<llvm::ValueAsMetadata>(md)) {
      // A function or variable named in metadata goes through Operand like any other constant, and
      // so is queued for description.
      Operand(value->getValue());
    } else if (const auto* tuple = llvm::dyn_cast<llvm::MDTuple>(md)) {
      Number(tuple->isDistinct());
      Number(tuple->getNumOperands());
      for (const llvm::MDOperand& operand : tuple->operands()) Metadata(operand.get());
    } else {
      // Debug information and the like: nodes with fields besides their
      // operands.
      std::string text;
      llvm::raw_string_ostream stream(text);
      md->print(stream, &module_);
      stream.flush();
      String(text);
    }
  }

  const llvm::Module& module_;
  std::string* out_;
  // False once the key cannot stand for the module: an address of this
  // process, or a reached body not read yet (whose instructions it would miss).
  bool describable_ = true;

  // Index of each reached global, equal to its place in the order of descriptions. Like the other
  // maps here it is only looked up, not iterated: the order of a map keyed by pointers can vary
  // between runs.
  llvm::DenseMap<const llvm::GlobalValue*, uint32_t> globals_;
  std::deque<const llvm::GlobalValue*> pending_;
  // Numbers for the function being described, refilled for each one with a body.
  llvm::DenseMap<const llvm::Value*, uint32_t> locals_;
  llvm::DenseMap<llvm::Type*, uint32_t> types_;
  uint32_t num_types_ = 0;
  llvm::DenseMap<const void*, uint32_t> attribute_lists_;
  uint32_t num_attribute_lists_ = 0;
  llvm::DenseMap<const llvm::Constant*, uint32_t> constants_;
  uint32_t num_constants_ = 0;
  llvm::DenseMap<const llvm::Metadata*, uint32_t> metadata_;
  uint32_t num_metadata_ = 0;
  bool comdats_built_ = false;
  llvm::DenseMap<const llvm::Comdat*, std::vector<const llvm::GlobalObject*>> comdat_members_;
};

}  // namespace

// Appends without clearing 'key', so a caller that reuses a string must clear it first. Each call
// makes its own writer, so numbering starts afresh and the same input gives the same bytes.
bool AppendModuleKey(const llvm::Module& module, const std::vector<const llvm::Function*>& exported,
                     std::string* key) {
  return ModuleKeyWriter(module, key).Write(exported);
}

}  // namespace orvex
