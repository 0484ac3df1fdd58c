// The deviation tables as text at the top right of the screen and as curves over the
// graph on a decade scale; beyond the stats module's tables they own nothing.
#pragma once
#include "stats/adev.h"

void show_dev_tables();
// Computes the four types of the all-types view and draws them.
void show_all_devs();
void show_dev_table(const dev_table* table, int row, int col, int colour);
// Fractional decade number of a deviation: linear within each decade.
double dev_to_y(double v);
void plot_dev_curve(const dev_table* table, int colour);
// The curve's scale of a table just computed: from the number of grid divisions.
void set_dev_plot_scale(dev_table* table);
