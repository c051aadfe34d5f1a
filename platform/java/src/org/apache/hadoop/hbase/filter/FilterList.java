// Copyright (c) the Orvex developers.

package org.apache.hadoop.hbase.filter;

import java.util.ArrayList;
import java.util.List;

import org.apache.hadoop.hbase.Cell;

/** Stand-in for the HBase client's list of filters joined by AND or OR. */
public class FilterList extends Filter {
  public enum Operator { MUST_PASS_ALL, MUST_PASS_ONE }

  private final Operator operator;
  private final List<Filter> filters = new ArrayList<>();

  public FilterList(Operator operator) {
    if (operator == null) throw new IllegalArgumentException("Operator is null");
    this.operator = operator;
  }

  public void addFilter(Filter filter) {
    if (filter == null) throw new IllegalArgumentException("Filter is null");
    filters.add(filter);
  }

  public List<Filter> getFilters() {
    return filters;
  }

  public Operator getOperator() {
    return operator;
  }

  @Override
  public boolean rowPasses(List<? extends Cell> cells) {
    if (filters.isEmpty()) return true;
    for (Filter f : filters) {
      boolean passes = f.rowPasses(cells);
      if (operator == Operator.MUST_PASS_ALL && !passes) return false;
      if (operator == Operator.MUST_PASS_ONE && passes) return true;
    }
    return operator == Operator.MUST_PASS_ALL;
  }

  @Override
  public String describe() {
    StringBuilder out = new StringBuilder(operator.name()).append('(');
    for (int i = 0; i < filters.size(); ++i) {
      if (i > 0) out.append(", ");
      out.append(filters.get(i).describe());
    }
    return out.append(')').toString();
  }
}
