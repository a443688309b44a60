result = fn(a,
            b)(
    c).attr.call(
        d)
print(*[x() for x in xs], end='\r\n')
	tab_indented()
