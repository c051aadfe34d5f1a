// Copyright (c) the Orvex developers.

package com.halvane.orvex.planner;

import java.util.List;

import org.antlr.v4.runtime.BaseErrorListener;
import org.antlr.v4.runtime.CharStreams;
import org.antlr.v4.runtime.CommonTokenStream;
import org.antlr.v4.runtime.RecognitionException;
import org.antlr.v4.runtime.Recognizer;
import org.antlr.v4.runtime.Token;

import com.halvane.orvex.planner.parser.OrvexSqlLexer;
import com.halvane.orvex.planner.parser.OrvexSqlParser;

/**
 * Statement text to syntax tree. Before the generated parser sees a text, a
 * pass over its tokens bounds its length and nesting: the parser recurses
 * once per level and runs on whatever thread stack the caller has.
 */
public final class SqlParser {
  /** Longest statement, in UTF-8 bytes. */
  public static final long MAX_STATEMENT_BYTES =
      Long.getLong("orvex.planner.max_statement_bytes", 16L << 20);
  /** Deepest nesting of parentheses, CASE and prefix operators. */
  public static final int MAX_NESTING = Integer.getInteger("orvex.planner.max_nesting_depth", 200);
  /** Most binary operators in a row at one nesting level (each one level of the tree). */
  public static final int MAX_CHAIN = Integer.getInteger("orvex.planner.max_operator_chain", 1000);
  /**
   * Deepest tree of operators: chains at nested levels add up (a chain of
   * 1000 over a parenthesis holding another is 2000 levels deep), and each
   * level is a recursion of the planner's passes.
   */
  public static final int MAX_TREE_DEPTH = Integer.getInteger("orvex.planner.max_expression_depth", 2000);
  /**
   * Most tokens in a statement. Planning and every copy of the plan on its way to the
   * fragments cost memory per expression node that no query's memory limit counts (an IN
   * list of 10^6 values took a daemon to 9.5 GB): a statement beyond this is refused before
   * it is parsed.
   */
  public static final int MAX_TOKENS = Integer.getInteger("orvex.planner.max_statement_tokens", 500000);
  /** Longest identifier, in characters. */
  public static final int MAX_IDENTIFIER = 128;

  private SqlParser() {}

  /** The first syntax error ends the parse. */
  private static final class SyntaxError extends RuntimeException {
    SyntaxError(String msg) {
      super(msg, null, false, false);
    }
  }

  private static final BaseErrorListener THROWING = new BaseErrorListener() {
    @Override
    public void syntaxError(Recognizer<?, ?> recognizer, Object offending, int line, int pos,
        String msg, RecognitionException e) {
      String what = offending instanceof Token ? describe((Token) offending) : "input";
      throw new SyntaxError("Syntax error at line " + line + ", column " + (pos + 1) + ": unexpected " + what);
    }
  };

  static String describe(Token t) {
    if (t.getType() == Token.EOF) return "end of statement";
    String text = t.getText();
    if (text.length() > 40) text = text.substring(0, 40) + "...";
    return "'" + text + "'";
  }

  public static Ast.Statement parse(String sql) throws PlannerException {
    if (sql == null) throw new PlannerException("Empty statement");
    checkText(sql);
    OrvexSqlLexer lexer = new OrvexSqlLexer(CharStreams.fromString(sql));
    lexer.removeErrorListeners();
    lexer.addErrorListener(THROWING);
    CommonTokenStream tokens = new CommonTokenStream(lexer);
    try {
      tokens.fill();
      checkTokens(tokens.getTokens());
      OrvexSqlParser parser = new OrvexSqlParser(tokens);
      parser.removeErrorListeners();
      parser.addErrorListener(THROWING);
      OrvexSqlParser.SingleStatementContext tree = parser.singleStatement();
      return new AstBuilder(sql).statement(tree.statement());
    } catch (SyntaxError e) {
      throw new PlannerException(e.getMessage());
    }
  }

  private static void checkText(String sql) throws PlannerException {
    long bytes = 0;
    int line = 1;
    int column = 1;
    for (int i = 0; i < sql.length(); ++i) {
      char c = sql.charAt(i);
      if (c == 0) {
        throw PlannerException.at(line, column, "Statement contains a NUL character");
      }
      if (c < 0x80) bytes += 1;
      else if (c < 0x800) bytes += 2;
      else if (Character.isHighSurrogate(c)) bytes += 2;  // with its low half: 4
      else bytes += 3;
      if (c == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    if (bytes > MAX_STATEMENT_BYTES) {
      throw new PlannerException("Statement too long: " + bytes + " bytes, at most "
          + MAX_STATEMENT_BYTES);
    }
  }

  private static boolean isPrefixContext(Token prev) {
    if (prev == null) return true;
    switch (prev.getType()) {
      case OrvexSqlLexer.INTEGER_VALUE: case OrvexSqlLexer.DECIMAL_VALUE:
      case OrvexSqlLexer.DOUBLE_VALUE: case OrvexSqlLexer.STRING: case OrvexSqlLexer.IDENTIFIER:
      case OrvexSqlLexer.BACKQUOTED_IDENTIFIER: case OrvexSqlLexer.NULL: case OrvexSqlLexer.TRUE:
      case OrvexSqlLexer.FALSE: case OrvexSqlLexer.END:
        return false;
      default:
        return !")".equals(prev.getText());
    }
  }

  private static boolean isBinary(int type) {
    switch (type) {
      case OrvexSqlLexer.AND: case OrvexSqlLexer.OR: case OrvexSqlLexer.PLUS:
      case OrvexSqlLexer.MINUS: case OrvexSqlLexer.ASTERISK: case OrvexSqlLexer.SLASH:
      case OrvexSqlLexer.PERCENT: case OrvexSqlLexer.DIV: case OrvexSqlLexer.AMP:
      case OrvexSqlLexer.PIPE: case OrvexSqlLexer.HAT: case OrvexSqlLexer.CONCAT:
        return true;
      default:
        return false;
    }
  }

  private static PlannerException tooDeep(Token t) {
    return PlannerException.at(t.getLine(), t.getCharPositionInLine() + 1,
        "Expression nested too deeply: more than " + MAX_TREE_DEPTH + " levels of operators");
  }

  /** Bounds the nesting and the identifiers before the recursive parse. */
  private static void checkTokens(List<Token> tokens) throws PlannerException {
    int depth = 0;
    int prefixRun = 0;
    // Binary operators seen at each open level.
    int[] chain = new int[MAX_NESTING + 2];
    // The deepest tree of operators among the closed levels inside each open one (an upper
    // bound: a level's chain is counted above everything inside it).
    int[] below = new int[MAX_NESTING + 2];
    int count = 0;
    Token prev = null;
    for (Token t : tokens) {
      if (t.getChannel() != Token.DEFAULT_CHANNEL || t.getType() == Token.EOF) continue;
      if (++count > MAX_TOKENS) {
        throw new PlannerException("Statement too long: more than " + MAX_TOKENS + " tokens");
      }
      int type = t.getType();
      String text = t.getText();
      if ((type == OrvexSqlLexer.IDENTIFIER && text.length() > MAX_IDENTIFIER)
          || (type == OrvexSqlLexer.BACKQUOTED_IDENTIFIER && text.length() > MAX_IDENTIFIER + 2)) {
        throw PlannerException.at(t.getLine(), t.getCharPositionInLine() + 1,
            "Identifier longer than " + MAX_IDENTIFIER + " characters");
      }
      boolean prefix = (type == OrvexSqlLexer.NOT || type == OrvexSqlLexer.MINUS
          || type == OrvexSqlLexer.PLUS || type == OrvexSqlLexer.TILDE) && isPrefixContext(prev);
      if (prefix) {
        ++prefixRun;
      } else {
        prefixRun = 0;
        if ("(".equals(text) || type == OrvexSqlLexer.CASE) {
          ++depth;
          if (depth <= MAX_NESTING) {
            chain[depth] = 0;
            below[depth] = 0;
          }
        } else if ((")".equals(text) || type == OrvexSqlLexer.END) && depth > 0) {
          int tree = chain[depth] + below[depth] + 1;
          --depth;
          below[depth] = Math.max(below[depth], tree);
          if (below[depth] > MAX_TREE_DEPTH) throw tooDeep(t);
        } else if (isBinary(type) && depth <= MAX_NESTING) {
          if (++chain[depth] > MAX_CHAIN) {
            throw PlannerException.at(t.getLine(), t.getCharPositionInLine() + 1,
                "Expression too long: more than " + MAX_CHAIN + " operators in a row");
          }
          if (chain[depth] + below[depth] > MAX_TREE_DEPTH) throw tooDeep(t);
        }
      }
      if (depth + prefixRun > MAX_NESTING) {
        throw PlannerException.at(t.getLine(), t.getCharPositionInLine() + 1,
            "Statement nested too deeply: more than " + MAX_NESTING + " levels");
      }
      prev = t;
    }
    if (count == 0) throw new PlannerException("Empty statement");
  }
}
