// The SQL the planner accepts, one statement per text. Keywords are
// case-insensitive; identifiers are folded to lower case by the parser's
// users, backquoted ones keep what is between the quotes. The analyser
// refuses what the planner cannot run, so this grammar may be wider than
// the planned subset: every refusal then names its construct and place.
grammar OrvexSql;

singleStatement : statement SEMICOLON? EOF ;

statement
    : EXPLAIN statement                                                    # explain
    | query                                                                # queryStatement
    | withClause? INSERT (INTO | OVERWRITE) TABLE? qualifiedName
        ('(' identifier (',' identifier)* ')')?
        (PARTITION '(' partitionItem (',' partitionItem)* ')')? query      # insert
    | CREATE DATABASE (IF NOT EXISTS)? identifier (LOCATION string)?       # createDatabase
    | CREATE EXTERNAL? TABLE (IF NOT EXISTS)? qualifiedName
        '(' columnDef (',' columnDef)* ')'
        (PARTITIONED BY '(' columnDef (',' columnDef)* ')')?
        (ROW FORMAT DELIMITED FIELDS TERMINATED BY string)?
        (STORED AS identifier)? (LOCATION string)?                         # createTable
    | DROP DATABASE (IF EXISTS)? identifier (CASCADE | RESTRICT)?          # dropDatabase
    | SHOW CREATE TABLE qualifiedName                                      # showCreateTable
    | DROP TABLE (IF EXISTS)? qualifiedName                                # dropTable
    | SHOW DATABASES (LIKE string)?                                        # showDatabases
    | SHOW TABLES ((IN | FROM) identifier)? (LIKE string)?                 # showTables
    | (DESCRIBE | DESC) qualifiedName                                      # describe
    | USE identifier                                                       # use
    | COMPUTE STATS qualifiedName                                          # computeStats
    ;

partitionItem : identifier (EQ expression)? ;

columnDef : identifier typeName ;

typeName
    : identifier ('(' INTEGER_VALUE (',' INTEGER_VALUE)? ')')?
    ;

query : withClause? queryTerm (UNION setQuantifier? queryTerm)* orderBy? limitClause? ;

withClause : WITH namedQuery (',' namedQuery)* ;

namedQuery : identifier ('(' identifier (',' identifier)* ')')? AS '(' query ')' ;

setQuantifier : ALL | DISTINCT ;

queryTerm
    : querySpecification                                                   # plainTerm
    | '(' query ')'                                                        # nestedTerm
    | VALUES valuesRow (',' valuesRow)*                                    # valuesTerm
    ;

valuesRow : '(' expression (',' expression)* ')' ;

querySpecification
    : SELECT setQuantifier? selectItem (',' selectItem)*
      (FROM relation (',' relation)*)?
      (WHERE where=expression)?
      (GROUP BY expression (',' expression)*)?
      (HAVING having=expression)?
    ;

selectItem
    : (identifier '.')? ASTERISK                                           # selectAll
    | expression (AS? identifier)?                                         # selectExpr
    ;

relation : relationPrimary joinPart* ;

joinPart
    : CROSS JOIN relationPrimary                                           # crossJoin
    | joinType JOIN relationPrimary (ON expression)?                       # qualifiedJoin
    | NATURAL joinType JOIN relationPrimary                                # naturalJoin
    ;

joinType
    : INNER?
    | LEFT OUTER?
    | RIGHT OUTER?
    | FULL OUTER?
    | LEFT SEMI
    | RIGHT SEMI
    | LEFT ANTI
    | RIGHT ANTI
    ;

relationPrimary
    : qualifiedName (AS? identifier)?                                      # tableRef
    | '(' query ')' (AS? identifier)?                                      # inlineView
    | '(' relation ')'                                                     # nestedRelation
    ;

orderBy : ORDER BY sortItem (',' sortItem)* ;

sortItem : expression ordering=(ASC | DESC)? (NULLS nulls=(FIRST | LAST))? ;

limitClause
    : LIMIT limit=expression (OFFSET offset=expression)?
    | OFFSET offset=expression
    ;

expression : booleanExpression ;

booleanExpression
    : NOT booleanExpression                                                # logicalNot
    | predicated                                                           # predicatedExpr
    | left=booleanExpression AND right=booleanExpression                   # logicalAnd
    | left=booleanExpression OR right=booleanExpression                    # logicalOr
    ;

predicated : valueExpression predicate? ;

predicate
    : comparisonOperator right=valueExpression                             # comparison
    | NOT? BETWEEN lower=valueExpression AND upper=valueExpression         # between
    | NOT? IN '(' expression (',' expression)* ')'                         # inList
    | NOT? IN '(' query ')'                                                # inSubquery
    | NOT? (LIKE | RLIKE | REGEXP) pattern=valueExpression                 # like
    | IS NOT? NULL                                                         # isNull
    | IS NOT? (TRUE | FALSE)                                               # isBool
    ;

comparisonOperator : EQ | NEQ | LT | LTE | GT | GTE | NSEQ ;

valueExpression
    : primaryExpression                                                    # valuePrimary
    | op=(MINUS | PLUS | TILDE) valueExpression                            # unary
    | left=valueExpression op=(ASTERISK | SLASH | PERCENT | DIV) right=valueExpression  # mul
    | left=valueExpression op=(PLUS | MINUS) right=valueExpression         # add
    | left=valueExpression op=AMP right=valueExpression                    # bitAnd
    | left=valueExpression op=HAT right=valueExpression                    # bitXor
    | left=valueExpression op=PIPE right=valueExpression                   # bitOr
    | left=valueExpression op=CONCAT right=valueExpression                 # concatOp
    ;

primaryExpression
    : NULL                                                                 # nullLiteral
    | (TRUE | FALSE)                                                       # boolLiteral
    | INTEGER_VALUE                                                        # intLiteral
    | DECIMAL_VALUE                                                        # decimalLiteral
    | DOUBLE_VALUE                                                         # doubleLiteral
    | string                                                               # stringLiteral
    | INTERVAL valueExpression identifier                                  # interval
    | CAST '(' expression AS typeName ')'                                  # cast
    | CASE operand=expression? whenClause+ (ELSE elseExpr=expression)? END # caseExpr
    | EXISTS '(' query ')'                                                 # exists
    | '(' query ')'                                                        # scalarSubquery
    | identifier '(' ASTERISK ')' over?                                    # starCall
    | identifier '(' (setQuantifier? expression (',' expression)*)? ')' over?  # call
    | identifier ('.' identifier)*                                         # columnRef
    | '(' expression ')'                                                   # parens
    ;

over : OVER '(' .*? ')' ;

whenClause : WHEN condition=expression THEN result=expression ;

qualifiedName : identifier ('.' identifier)* ;

identifier
    : IDENTIFIER                                                           # plainIdentifier
    | BACKQUOTED_IDENTIFIER                                                # quotedIdentifier
    | nonReserved                                                          # keywordIdentifier
    ;

// Words that are keywords only where the grammar expects them.
nonReserved
    : FIRST | LAST | NULLS | DATABASES | TABLES | LOCATION | STORED | OVERWRITE
    | PARTITIONED | SEMI | ANTI | DESC | ASC | INTERVAL | OVER | USE | RLIKE | REGEXP | DIV
    | EXTERNAL | ROW | FORMAT | DELIMITED | FIELDS | TERMINATED | CASCADE | RESTRICT
    | COMPUTE | STATS
    ;

string : STRING ;

SEMICOLON : ';' ;
EQ : '=' | '==' ;
NSEQ : '<=>' ;
NEQ : '<>' | '!=' ;
LT : '<' ;
LTE : '<=' ;
GT : '>' ;
GTE : '>=' ;
PLUS : '+' ;
MINUS : '-' ;
ASTERISK : '*' ;
SLASH : '/' ;
PERCENT : '%' ;
TILDE : '~' ;
AMP : '&' ;
PIPE : '|' ;
CONCAT : '||' ;
HAT : '^' ;

ALL : A L L ;
AND : A N D ;
ANTI : A N T I ;
AS : A S ;
ASC : A S C ;
BETWEEN : B E T W E E N ;
BY : B Y ;
CASCADE : C A S C A D E ;
CASE : C A S E ;
CAST : C A S T ;
CREATE : C R E A T E ;
CROSS : C R O S S ;
DATABASE : D A T A B A S E | S C H E M A ;
DATABASES : D A T A B A S E S | S C H E M A S ;
DELIMITED : D E L I M I T E D ;
DESC : D E S C ;
DESCRIBE : D E S C R I B E ;
DISTINCT : D I S T I N C T ;
DIV : D I V ;
DROP : D R O P ;
ELSE : E L S E ;
END : E N D ;
EXISTS : E X I S T S ;
EXPLAIN : E X P L A I N ;
EXTERNAL : E X T E R N A L ;
FALSE : F A L S E ;
FIELDS : F I E L D S ;
FIRST : F I R S T ;
FORMAT : F O R M A T ;
FROM : F R O M ;
FULL : F U L L ;
GROUP : G R O U P ;
HAVING : H A V I N G ;
IF : I F ;
IN : I N ;
INNER : I N N E R ;
INSERT : I N S E R T ;
INTERVAL : I N T E R V A L ;
INTO : I N T O ;
IS : I S ;
JOIN : J O I N ;
LAST : L A S T ;
LEFT : L E F T ;
LIKE : L I K E ;
LIMIT : L I M I T ;
LOCATION : L O C A T I O N ;
NATURAL : N A T U R A L ;
NOT : N O T | '!' ;
NULL : N U L L ;
NULLS : N U L L S ;
OFFSET : O F F S E T ;
ON : O N ;
OR : O R ;
ORDER : O R D E R ;
OUTER : O U T E R ;
OVER : O V E R ;
OVERWRITE : O V E R W R I T E ;
PARTITION : P A R T I T I O N ;
PARTITIONED : P A R T I T I O N E D ;
REGEXP : R E G E X P ;
RESTRICT : R E S T R I C T ;
RIGHT : R I G H T ;
RLIKE : R L I K E ;
ROW : R O W ;
SELECT : S E L E C T ;
SEMI : S E M I ;
SHOW : S H O W ;
STATS : S T A T S ;
COMPUTE : C O M P U T E ;
STORED : S T O R E D ;
TABLE : T A B L E ;
TABLES : T A B L E S ;
TERMINATED : T E R M I N A T E D ;
THEN : T H E N ;
TRUE : T R U E ;
UNION : U N I O N ;
USE : U S E ;
VALUES : V A L U E S ;
WHEN : W H E N ;
WHERE : W H E R E ;
WITH : W I T H ;

STRING : '\'' ( ~'\'' | '\'\'' )* '\'' ;

INTEGER_VALUE : DIGIT+ ;
DECIMAL_VALUE : DIGIT+ '.' DIGIT* | '.' DIGIT+ ;
DOUBLE_VALUE : (DIGIT+ ('.' DIGIT*)? | '.' DIGIT+) E [+-]? DIGIT+ ;

IDENTIFIER : (LETTER | '_') (LETTER | DIGIT | '_')* ;
BACKQUOTED_IDENTIFIER : '`' ( ~'`' | '``' )+ '`' ;

LINE_COMMENT : '--' ~[\r\n]* -> channel(HIDDEN) ;
BLOCK_COMMENT : '/*' .*? '*/' -> channel(HIDDEN) ;
WS : [ \t\r\n\f]+ -> channel(HIDDEN) ;

// Anything else is one token the parser cannot use, so the error names it.
UNRECOGNIZED : . ;

fragment DIGIT : [0-9] ;
fragment LETTER : [a-zA-Z] ;
fragment A : [aA] ; fragment B : [bB] ; fragment C : [cC] ; fragment D : [dD] ;
fragment E : [eE] ; fragment F : [fF] ; fragment G : [gG] ; fragment H : [hH] ;
fragment I : [iI] ; fragment J : [jJ] ; fragment K : [kK] ; fragment L : [lL] ;
fragment M : [mM] ; fragment N : [nN] ; fragment O : [oO] ; fragment P : [pP] ;
fragment Q : [qQ] ; fragment R : [rR] ; fragment S : [sS] ; fragment T : [tT] ;
fragment U : [uU] ; fragment V : [vV] ; fragment W : [wW] ; fragment X : [xX] ;
fragment Y : [yY] ; fragment Z : [zZ] ;
