// The tabs, layout, configuration and shop-choice commands live in
// onglets.cpp, disposition.cpp, configuration.cpp and magasin.cpp.
