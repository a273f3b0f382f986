/* The shared library is made of the layer archives linked whole; this unit only
   gives the target a source of its own. */
typedef int vorn_so_unit_is_not_empty;
