// Does nothing when called; its external linkage gives this object file one symbol.
void kaldo_lib_vide() {}
