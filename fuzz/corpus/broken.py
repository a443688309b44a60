def f(:
    g(
  @x
def h(
    obj.method(arg
x = (lambda y: y(1)
