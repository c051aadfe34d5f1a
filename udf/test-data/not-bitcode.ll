; A text file named like an IR module; modules are read as bitcode.
define i32 @f() {
  ret i32 0
}
