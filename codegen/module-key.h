// Copyright (c) the Orvex developers.
//
// The key under which a module's machine code is kept (see
// compiled-code-cache.h): an exact description of everything that compiling
// the module for a given set of exported functions depends on, written far
// faster than the module's bitcode.
//
// Compiling first internalises every definition but the exported functions
// and drops what they do not reach, so the key describes only what the
// exported functions reach (functions, globals, their initialisers,
// comdat partners), plus what the module holds for all of them (data
// layout, triple, module-level assembly, named metadata) and the reached
// functions' order in the module. Of each it holds every property that
// code generation reads: names, types, linkages and attributes of global
// values, and every instruction's opcode, type, flags, operands and the data
// kept beside them (predicates, alignments, orderings, indices, masks, a
// phi's blocks, attached metadata). Two modules with equal keys therefore
// compile to the same code; names of local values, which code generation
// does not read, are left out. Constructs the writer does not describe
// field by field (rare instructions, debug metadata) go in as their printed
// IR, which holds all of them.

#ifndef ORVEX_CODEGEN_MODULE_KEY_H
#define ORVEX_CODEGEN_MODULE_KEY_H

#include <string>
#include <vector>

namespace llvm {
class Function;
class Module;
}  // namespace llvm

namespace orvex {

// Appends the key of 'module' compiled for 'exported' (in that order) to
// '*key'. Returns false when what the exported functions reach holds an
// address of this process (an integer turned into a pointer: such code is
// valid only for the objects of the fragment that built it), or a function
// whose body has not been read from its file yet. '*key' is then
// unspecified.
bool AppendModuleKey(const llvm::Module& module, const std::vector<const llvm::Function*>& exported,
                     std::string* key);

}  // namespace orvex

#endif
